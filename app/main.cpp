// setup: the setup assistant for the OCTA-422(485) eight-port serial card.
#include <iostream>
#include <string>
#include <string_view>

#include "forms.h"
#include "layout.h"
#include "platform.h"
#include "setupctrls.h"
#include "template.h"

namespace {

void PrintHelp(std::string_view name)
{
    std::cout
        << "Usage: " << name << " [OPTION]...\n"
        << "Shows how to set the option jumpers of the OCTA-422(485) eight-port RS-422/RS-485\n"
           "serial card, and lists the cards of that family installed in this computer.\n"
           "\n"
           "Options:\n"
           "      --help             show this help and exit\n"
           "      --version          show the version and exit\n"
           "  -platform NAME         Qt's platform plug-in (xcb, wayland, ...); by default X11,\n"
           "                         also through XWayland, since only X11 lets the option\n"
           "                         popups stand beside their options\n"
           "  -display DISPLAY       the X display to use instead of $DISPLAY\n"
           "\n"
           "The installed cards are read from the registry file that slotscan(1) writes:\n"
           "$SETUP_REGISTRY if set, else /var/lib/setup/registry.reg, else (when that does not\n"
           "exist) ${XDG_STATE_HOME:-$HOME/.local/state}/octa-setup/registry.reg.\n"
           "\n"
           "Exit status: 0 when the main window was closed or after --help and --version,\n"
           "1 on a wrong option, without a display or when the main window cannot be built.\n";
}

int UsageError(std::string_view name, std::string_view message)
{
    std::cerr << name << ": " << message << "\nTry '" << name << " --help' for more information.\n";
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    // Options are read before anything touches the display: --help and --version work
    // without one. Qt's own -platform and -display pass on to it; nothing else is taken.
    const std::string name = ProgramName(argv[0]);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help") {
            PrintHelp(name);
            return 0;
        }
        if (arg == "--version") {
            std::cout << name << " " << SETUP_VERSION << "\nCopyright 2026 Quorvex. MIT licence.\n";
            return 0;
        }
        if (IsToolkitOption(arg)) {
            if (++i == argc)
                return UsageError(name, "option '" + std::string(arg) + "' requires an argument");
            continue;
        }
        if (arg == "--") {  // the end of the options; the program takes no other arguments
            if (i + 1 < argc)
                return UsageError(name, "unexpected argument '" + std::string(argv[i + 1]) + "'");
            break;
        }
        if (arg.size() > 1 && arg[0] == '-')
            return UsageError(name, "unrecognized option '" + std::string(arg) + "'");
        return UsageError(name, "unexpected argument '" + std::string(arg) + "'");
    }

    TApplication application;
    if (!application.Initialize(argc, argv))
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
        std::cerr << name << ": cannot build the main window: " << e.what() << '\n';
        application.HandleException(e);
        return 1;
    }
    application.Run();
    return 0;
}
