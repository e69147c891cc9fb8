// Runs `convert` on its own: argv[1..] are the words after "convert".
#include "cli/convert_command.h"

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    return runConvertCommand(app.arguments().mid(1));
}
