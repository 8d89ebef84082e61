// Prints lookup(alias, keyword) for the tests that give it a fake user database.
#include <cstdio>

#include "sshconfig/sshconfig.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::printf("%s\n", sshconfig::lookup(argv[1], argv[2]).c_str());
    return 0;
}
