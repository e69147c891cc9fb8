#pragma once

// Dispatches the command line: no arguments opens the window; "--background" runs the
// headless agent; "settings", "printers" and "convert" are the administration commands.
int brevindoMain(int argc, char** argv);
