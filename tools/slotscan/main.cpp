#include <iostream>

#include "pciscan.h"

int main(int argc, char** argv)
{
    return slotscan::Run(argc, argv, std::cout, std::cerr);
}
