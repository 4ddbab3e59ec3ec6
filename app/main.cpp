// setup: the setup assistant for the OCTA-422(485) eight-port serial card.
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline.h"
#include "forms.h"
#include "jpeg.h"
#include "layout.h"
#include "mainwindow.h"
#include "platform.h"
#include "porttest.h"
#include "setupctrls.h"
#include "startup.h"

namespace {

// Through C's stdio: the C++ streams would cost start-up time and memory for these few lines.
void Write(std::FILE* stream, const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stream);
}

std::string HelpText(std::string_view name)
{
    return "Usage: " + std::string(name) +
                      " [OPTION]...\n"
                      "Shows how to set the option jumpers of the OCTA-422(485) eight-port RS-422/RS-485\n"
                      "serial card, and lists the cards of that family installed in this computer.\n"
                      "\n"
                      "Options:\n"
                      "  -h, --help             show this help and exit\n"
                      "      --version          show the version and exit\n"
                      "      --sysfs-root DIR   where the Serial Ports window reads this machine's PCI\n"
                      "                         functions and serial ports (default: $SETUP_SYSFS_ROOT,\n"
                      "                         else /sys); nothing there is ever changed\n"
                      "  -platform NAME         Qt's platform plug-in (xcb, wayland, ...); by default X11,\n"
                      "                         also through XWayland, since only X11 lets the option\n"
                      "                         popups stand beside their options\n"
                      "  -display DISPLAY       the X display to use instead of $DISPLAY\n"
                      "\n"
                      "The installed cards are read from the registry file that slotscan(1) writes:\n"
                      "$SETUP_REGISTRY if set, else /var/lib/setup/registry.reg, else (when that does not\n"
                      "exist) ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg.\n"
                      "\n"
                      "Long options may be abbreviated while the abbreviation is unambiguous.\n"
                      "\n"
                      "Exit status: 0 when the main window was closed or after --help and --version,\n"
                      "1 on a wrong option, without a display, when the main window cannot be built or\n"
                      "when standard output cannot be written.\n";
}

int UsageError(std::string_view name, std::string_view message)
{
    Write(stderr, cmdline::UsageText(name, message));
    return 1;
}

// The photograph that the main window's layout names decodes on another core while the
// toolkit connects to the display; the layout then takes its pixels (jpeg.h).
void DecodePhotographAhead()
{
    try {
        DecodeJpegAhead(LoadResource("board.jpg"));
    } catch (const std::exception&) {
        // Not there: the layout reports it when it asks for the picture.
    }
}

// A port test may be running beside the windows when the program is told to end: its ports
// get their settings back first, then the signal ends the program as it would have.
void RestorePortsAndEnd(int number)
{
    porttest::RestoreOpenPorts();
    signal(number, SIG_DFL);
    raise(number);
}

void RestorePortsOnTermination()
{
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal that whoever started us chose to ignore stays ignored.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
            struct sigaction action {};
            action.sa_handler = RestorePortsAndEnd;
            sigemptyset(&action.sa_mask);
            sigaction(s, &action, nullptr);
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Options are read before anything touches the display: --help and --version work
    // without one. Qt's own -platform and -display pass on to it; nothing else is taken.
    const std::string name = ProgramName(argv[0]);
    SetProgramName(name);
    static const std::vector<cmdline::LongOption> options = {{"help", false}, {"version", false}, {"sysfs-root", true}};
    cmdline::Rules rules;
    rules.getoptValues = true;
    rules.passOn = IsToolkitOption;
    cmdline::Reader reader(argc, argv, options, rules);
    for (cmdline::Item item; reader.Next(item);) {
        if (!item.error.empty())
            return UsageError(name, item.error);
        if (item.index == 0 || item.index == 1) {
            Write(stdout, item.index == 0 ? HelpText(name) : cmdline::VersionText(name));
            return cmdline::CloseStdout(name) ? 0 : 1;
        }
        // --sysfs-root: the Serial Ports window reads the tree named here.
        setenv("SETUP_SYSFS_ROOT", item.value.c_str(), 1);
    }

    RestorePortsOnTermination();
    DecodePhotographAhead();
    TApplication application;
    if (!StartClassLibrary(application, argc, argv))
        return 1;
    // The window class (WM_CLASS) and Wayland app id that the desktop entry is matched by.
    SetApplicationIdentity(SETUP_INSTALLED_NAME, SETUP_APP_ID);
    RegisterSetupCtrls();
    application.SetTitle("Setup");
    application.SetIconResource("setup.xpm");
    try {
        application.CreateForm(MainForm);
    } catch (const std::exception& e) {
        // A broken layout never runs half-built.
        Write(stderr, name + ": cannot build the main window: " + e.what() + '\n');
        application.HandleException(e);
        return 1;
    }
    application.Run();
    return cmdline::CloseStdout(name) ? 0 : 1;
}
