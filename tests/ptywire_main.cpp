// porttest-wire: the test's wire as a program, for the command-line tests and the benchmark.
//   porttest-wire PORTS [loop:I] [pair:I,J] [to:I,J] [bus:I,J,...] [pace:I,BYTES_PER_S]
//                       [flip|drop|repeat|stall:I,AT]
// prints the node of each port on a line, then "ready", then "flowing" once a port has
// written a byte, and runs until standard input ends or a signal comes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "ptywire.h"

namespace {

std::vector<double> Numbers(const std::string& text)
{
    std::vector<double> numbers;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        numbers.push_back(std::strtod(item.c_str(), nullptr));
    return numbers;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: porttest-wire PORTS [WIRING]...\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    wire::Wire w;
    const int count = std::atoi(argv[1]);
    for (int i = 0; i < count; ++i)
        std::printf("%s\n", w.Add().c_str());
    for (int a = 2; a < argc; ++a) {
        const std::string arg = argv[a];
        const std::size_t colon = arg.find(':');
        const std::string kind = arg.substr(0, colon);
        const std::vector<double> n = Numbers(arg.substr(colon + 1));
        const int i = int(n.at(0));
        if (kind == "loop")
            w.Loop(i);
        else if (kind == "pair")
            w.Pair(i, int(n.at(1)));
        else if (kind == "to")
            w.Connect(i, int(n.at(1)));
        else if (kind == "bus")
            w.Bus(std::vector<int>(n.begin(), n.end()));
        else if (kind == "pace")
            w.Pace(i, n.at(1));
        else {
            wire::Fault f;
            f.kind = kind == "flip" ? wire::Fault::flip
                : kind == "drop"    ? wire::Fault::drop
                : kind == "repeat"  ? wire::Fault::repeat
                                    : wire::Fault::stall;
            f.at = std::uint64_t(n.at(1));
            w.SetFault(i, f);
        }
    }
    w.Start();
    std::printf("ready\n");
    std::fflush(stdout);
    // Standard input ending is the end; a signal ends the process with the ptys.
    bool told = false;
    for (;;) {
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (poll(&in, 1, 10) > 0) {
            char c;
            if (read(STDIN_FILENO, &c, 1) <= 0)
                break;
        }
        if (!told && w.Carried() > 0) {
            std::printf("flowing\n");
            std::fflush(stdout);
            told = true;
        }
    }
    w.Stop();
    return 0;
}
