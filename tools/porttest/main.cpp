#include <iostream>

#include "cli.h"
#include "cmdline.h"

int main(int argc, char** argv)
{
    std::cerr.tie(nullptr);
    int status = porttestcli::Run(argc, argv, std::cout, std::cerr);
    // Results that never arrived (a full disk, a closed pipe) are not a pass.
    if (!cmdline::CloseStdout("octa-porttest") && status == 0)
        status = 1;
    return status;
}
