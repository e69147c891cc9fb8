#include "app/entry.h"

int main(int argc, char** argv)
{
    return brevindoMain(argc, argv);
}
