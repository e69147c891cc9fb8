#pragma once

#include <QString>

#include <functional>

// Start-up of the USB device side: loads the hotplex plug-in from the program's folder,
// creates the DeviceManager on it, lets the printer service ask it for the attached
// devices, and logs every distinct arrival and removal ("DeviceManager: dispositivo
// conectado" / "... desconectado", category "main"). `notice` (may be empty) receives the
// operator's text for each: "Novo dispositivo detectado!" / "Dispositivo removido!".
// A missing or broken plug-in is logged; USB questions then fail and USB discovery finds
// nothing. Safe to call more than once.
void startUsbDevices(std::function<void(const QString& notice)> notice = {});
