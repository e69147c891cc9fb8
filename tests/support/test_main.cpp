#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    // Screens render offscreen and every test gets its own support folder, so a test run
    // never touches the operator's display, settings or logs. The screen tests are the
    // exception to offscreen: CTest runs them with QT_QPA_PLATFORM=xcb on the private X
    // server scripts/run-tests.sh starts, drawn by Qt Quick's software renderer.
    if (qgetenv("QT_QPA_PLATFORM") == "xcb") {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            std::fprintf(stderr, "screen tests draw on an X server: run them through scripts/run-tests.sh, which starts Xvfb\n");
            return EXIT_FAILURE;
        }
        if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
            qputenv("QT_QUICK_BACKEND", "software");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QTemporaryDir appData;
    if (qEnvironmentVariableIsEmpty("BREVINDO_KEEP_APPDATA"))
        qputenv("APPDATA", appData.path().toUtf8());
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
