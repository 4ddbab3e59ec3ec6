// setup: the setup assistant for the OCTA-422(485) eight-port serial card.
#include <iostream>

#include "forms.h"
#include "layout.h"
#include "setupctrls.h"
#include "template.h"

int main(int argc, char** argv)
{
    TApplication application;
    application.Initialize(argc, argv);
    RegisterSetupCtrls();
    application.SetTitle("Setup");
    application.SetIconResource("setup.xpm");
    try {
        application.CreateForm(MainForm);
    } catch (const std::exception& e) {
        // A broken layout never runs half-built.
        std::cerr << "setup: cannot build the main window: " << e.what() << '\n';
        application.HandleException(e);
        return 1;
    }
    application.Run();
    return 0;
}
