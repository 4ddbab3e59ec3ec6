#include "twojumper.h"

TTwoJumper::TTwoJumper(TComponent* AOwner) : TGraphicControl(AOwner)
{
    SetBounds(0, 0, 34, 18);
    RegisterBoolProperty("Closed", [this](bool v) { SetClosed(v); });
    RegisterEnumProperty("Orientation", {"otUp", "otDown", "otLeft", "otRight"},
                         [this](int v) { SetOrientation(static_cast<TOrientationType>(v)); });
}

void TTwoJumper::SetClosed(bool value)
{
    if (value == FClosed)
        return;
    FClosed = value;
    Invalidate();
}

void TTwoJumper::SetOrientation(TOrientationType value)
{
    if (value == FOrientation)
        return;
    FOrientation = value;
    Invalidate();
}
