/*
 * Ties six class names to factories that build the component for the owner they are given, so that
 * a layout can create it by name. The strings are what a lookup goes by, so they have to match the
 * layouts exactly.
 */
#include "setupctrls.h"

#include "boardhighlight.h"
#include "boardimage.h"
#include "porttestpanel.h"
#include "radiopanel.h"
#include "setupsupporter.h"
#include "twojumper.h"

void RegisterSetupCtrls()
{
    RegisterComponentClass("TBoardImage", [](TComponent* o) { return new TBoardImage(o); });
    RegisterComponentClass("TBoardHighlight", [](TComponent* o) { return new TBoardHighlight(o); });
    RegisterComponentClass("TRadioPanel", [](TComponent* o) { return new TRadioPanel(o); });
    RegisterComponentClass("TPortTestPanel", [](TComponent* o) { return new TPortTestPanel(o); });
    RegisterComponentClass("TTwoJumper", [](TComponent* o) { return new TTwoJumper(o); });
    RegisterComponentClass("TSetupSupporter", [](TComponent* o) { return new TSetupSupporter(o); });
}
