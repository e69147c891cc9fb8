#pragma once

#include "printers/printer_device.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <qcoro/qcorotask.h>

#include <optional>

class PrinterService;

// Logic of the printer settings screen (`PrinterSettingsPage`): the label size used for
// the calibration label and the two print offsets of one printer, loaded from and saved to
// the settings keys the conversions read ("printer_<address>_label_exposed_left_mm" ...),
// and the calibration label printed on the default printer with the values as typed.
// Nothing is saved until saveAll; printing never saves.
class PrinterSettingsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString printerName READ printerName NOTIFY printerChanged)
    Q_PROPERTY(QString printerAddress READ printerAddress NOTIFY printerChanged)
    Q_PROPERTY(QVariantMap printerIcon READ printerIcon NOTIFY printerChanged)
    // The preview draws the vertical offset below the label for a PPLA printer.
    Q_PROPERTY(bool ppla READ ppla NOTIFY printerChanged)
    // What the fields hold, as typed.
    Q_PROPERTY(QString horizontalText READ horizontalText WRITE setHorizontalText NOTIFY valuesChanged)
    Q_PROPERTY(QString verticalText READ verticalText WRITE setVerticalText NOTIFY valuesChanged)
    Q_PROPERTY(QString widthText READ widthText WRITE setWidthText NOTIFY valuesChanged)
    Q_PROPERTY(QString heightText READ heightText WRITE setHeightText NOTIFY valuesChanged)
    // The label size in whole mm, the typed value kept within 1 .. 200 (empty or invalid: 1).
    Q_PROPERTY(int labelWidth READ labelWidth NOTIFY valuesChanged)
    Q_PROPERTY(int labelHeight READ labelHeight NOTIFY valuesChanged)
    // The typed offsets as numbers (missing or invalid: 0).
    Q_PROPERTY(double horizontalMm READ horizontalMm NOTIFY valuesChanged)
    Q_PROPERTY(double verticalMm READ verticalMm NOTIFY valuesChanged)
    // "horizontal" or "vertical": the offset field that last got the focus or a tap.
    Q_PROPERTY(QString selectedOffsetType READ selectedOffsetType WRITE setSelectedOffsetType NOTIFY valuesChanged)
    Q_PROPERTY(bool printing READ printing NOTIFY busyChanged)
public:
    explicit PrinterSettingsController(QObject* parent = nullptr);
    PrinterSettingsController(PrinterService& service, QObject* parent = nullptr);
    ~PrinterSettingsController() override;

    // The screen opened for the printer with this address (the default printer or a saved
    // one; `name` stands in for a printer nobody saved): its record and stored values.
    Q_INVOKABLE void open(const QString& address, const QString& name = {});
    Q_INVOKABLE void saveAll();
    Q_INVOKABLE void printCalibrationLabel();

    // The settings key of one value for a printer address ("printer_<address>_<suffix>",
    // "printer_<suffix>" without an address).
    static QString settingsKey(const QString& address, const QString& suffix);

    QString printerName() const { return m_printer ? m_printer->name : QString(); }
    QString printerAddress() const { return m_printer ? m_printer->address : QString(); }
    QVariantMap printerIcon() const;
    bool ppla() const { return m_ppla; }
    QString horizontalText() const { return m_horizontalText; }
    QString verticalText() const { return m_verticalText; }
    QString widthText() const { return m_widthText; }
    QString heightText() const { return m_heightText; }
    int labelWidth() const { return m_labelWidth; }
    int labelHeight() const { return m_labelHeight; }
    double horizontalMm() const;
    double verticalMm() const;
    QString selectedOffsetType() const { return m_selectedOffsetType; }
    bool printing() const { return m_printing; }

    void setHorizontalText(const QString& text);
    void setVerticalText(const QString& text);
    void setWidthText(const QString& text);
    void setHeightText(const QString& text);
    void setSelectedOffsetType(const QString& type);

    // Awaitable forms. _saveAll answers whether it saved.
    bool _saveAll();
    QCoro::Task<bool> _printCalibrationLabel();
    // The printer language the calibration job is written in: the record's, else the
    // catalog's for its name and model, else ZPL.
    bool _printsPpla() const;

signals:
    void printerChanged();
    void valuesChanged();
    void busyChanged();
    // A short message at the bottom of the window; tone "success" (green), "error" (red)
    // or empty.
    void notice(const QString& text, const QString& tone);
    // Leave the screen; true after a save.
    void closeRequested(bool result);

private:
    void _load();

    QPointer<PrinterService> m_service;
    std::optional<PrinterDevice> m_printer;
    bool m_ppla = false;
    QString m_horizontalText = QStringLiteral("0");
    QString m_verticalText = QStringLiteral("0");
    QString m_widthText = QStringLiteral("100");
    QString m_heightText = QStringLiteral("50");
    int m_labelWidth = 100;
    int m_labelHeight = 50;
    QString m_selectedOffsetType = QStringLiteral("horizontal");
    bool m_printing = false;
};
