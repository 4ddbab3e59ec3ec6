#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "cmdline.h"
#include "options.h"
#include "pciscan.h"
#include "portscli.h"
#include "watchcli.h"

namespace {

// The settings modes go through the service on the system bus; everything else is the
// scanner's own. The command line is read here first only to tell them apart.
int Run(int argc, char** argv)
{
    slotscan::CommandLine line;
    std::ostringstream help, usage;
    const bool bad = slotscan::ParseCommandLine(argc, argv, line, help, usage).has_value();
    if (!bad && line.watch) {
        cardlib::Options options;
        options.sysfsRoot = line.sysfsRoot;
        options.devRoot = cardlib::DefaultDevRoot();
        options.clock = line.clock;
        options.user = cardlib::User::Current();
        return slotscan::RunWatch(options, {line.interval, line.form == slotscan::PortsForm::Json}, std::cerr);
    }
    if (bad || line.settings == slotscan::Settings::None)
        return slotscan::Run(argc, argv, std::cout, std::cerr);
    slotscan::SettingsCommand command;
    command.mode = line.settings;
    command.clock = line.clock;
    command.rxTrigger = line.rxTrigger;
    command.check = line.check;
    command.json = line.form == slotscan::PortsForm::Json;
    cardlib::Options options;
    options.sysfsRoot = cardlib::DefaultSysfsRoot();
    options.devRoot = cardlib::DefaultDevRoot();
    options.clock = line.clock;
    options.user = cardlib::User::Current();
    return slotscan::RunSettings(command, options, std::cout, std::cerr);
}

} // namespace

int main(int argc, char** argv)
{
    // A message on stderr must not flush stdout on its way: a failed flush there would lose
    // the error that CloseStdout reports at the end.
    std::cerr.tie(nullptr);
    // Into a file or pipe, the whole help (and most reports) leaves in the final flush, where
    // CloseStdout learns why a write failed; stdio's own 4 KiB buffer would write part of it
    // earlier, and the reason (a full disk) would be lost by the end.
    static char buffer[1 << 16];
    if (!::isatty(STDOUT_FILENO))
        std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
    int status = Run(argc, argv);
    // Output that never arrived (stdout on a full disk, a closed pipe) is a failure too.
    if (!cmdline::CloseStdout("slotscan") && (status == 0 || status == 4))
        status = 3;
    return status;
}
