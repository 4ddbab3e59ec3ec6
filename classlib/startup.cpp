/*
 * Starts the toolkit first and, when that fails, returns false at once, so that none of the later
 * unit starts has run.
 */
#include "startup.h"

#include "accessible.h"
#include "forms.h"
#include "jpeg.h"
#include "menus.h"
#include "platform.h"
#include "stdctrls.h"

bool StartClassLibrary(TApplication& application, int& argc, char** argv)
{
    if (!application.Initialize(argc, argv))
        return false;
    InitJpegUnit();
    RegisterStandardClasses();
    RegisterMenuClasses();
    InstallKeyboard();
    FollowWindowSystem();
    InstallAccessibility();
    NoteWindowSystem(argc, argv);
    return true;
}
