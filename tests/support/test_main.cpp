#include <QGuiApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // Screens render offscreen and every test gets its own support folder, so a test
    // run never touches a display or the operator's real settings and logs.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir appData;
    if (qEnvironmentVariableIsEmpty("BREVINDO_KEEP_APPDATA"))
        qputenv("APPDATA", appData.path().toUtf8());
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
