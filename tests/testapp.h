// The one application object of a test program: offscreen, every unit initialised as at
// program start.
#pragma once

#include <cstdlib>

#include "forms.h"
#include "setupctrls.h"
#include "startup.h"

inline TApplication& TestApplication()
{
    static TApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "setup-test";
        static char* argv[] = {name, nullptr};
        auto* a = new TApplication;
        StartClassLibrary(*a, argc, argv);
        RegisterSetupCtrls();
        a->SetTitle("Setup");
        return a;
    }();
    return *app;
}
