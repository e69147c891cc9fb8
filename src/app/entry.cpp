#include "app/entry.h"

#include <QCoreApplication>
#include <cstdio>

int brevindoMain(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::puts("brevindo 1.0.2");
    return 0;
}
