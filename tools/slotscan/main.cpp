#include <iostream>

#include "cmdline.h"
#include "pciscan.h"

int main(int argc, char** argv)
{
    // A message on stderr must not flush stdout on its way: a failed flush there would lose
    // the error that CloseStdout reports at the end.
    std::cerr.tie(nullptr);
    int status = slotscan::Run(argc, argv, std::cout, std::cerr);
    // Output that never arrived (stdout on a full disk, a closed pipe) is a failure too.
    if (!cmdline::CloseStdout("slotscan") && (status == 0 || status == 4))
        status = 3;
    return status;
}
