// TTwoJumper: a drawn two-pin jumper header, open or closed, in four orientations.
// (Being built: properties only so far.)
#pragma once

#include "control.h"

enum TOrientationType { otUp, otDown, otLeft, otRight };

class TTwoJumper : public TGraphicControl {
public:
    explicit TTwoJumper(TComponent* AOwner);
    std::string ClassName() const override { return "TTwoJumper"; }
    bool Closed() const { return FClosed; }
    void SetClosed(bool value);
    TOrientationType Orientation() const { return FOrientation; }
    void SetOrientation(TOrientationType value);

private:
    TOrientationType FOrientation = otUp;
    bool FClosed = false;
};
