// The windows that the support component builds around the board view: the help window,
// the technical-support window and the installed-cards window, and the two layout rules
// they share. All three are built in code (no layout resource) and live for the whole run;
// their Close buttons only hide them.
#pragma once

#include <string>

#include "forms.h"

class TLabel;
class TButton;
class TMemo;
class TRichEdit;

class THelpForm : public TForm {
public:
    explicit THelpForm(TComponent* AOwner);
    std::string ClassName() const override { return "THelpForm"; }

    TRichEdit* HelpRich = nullptr;
    TLabel* HelpLabel = nullptr;
    TButton* CloseButton = nullptr;
    TButton* StartButton = nullptr;

    // Hides the help and opens (and pins) the popup of the board's first highlight.
    void StartButtonClick(TObject* Sender);
    // Grows the client area with the screen: factor HelpScaleFactor(screenHeight).
    void ScaleToScreen(int screenHeight);
};

class TTechForm : public TForm {
public:
    explicit TTechForm(TComponent* AOwner);
    std::string ClassName() const override { return "TTechForm"; }

    TMemo* TechMemo = nullptr;
    TButton* CloseButton = nullptr;
};

class TPCIForm : public TForm {
public:
    explicit TPCIForm(TComponent* AOwner);
    std::string ClassName() const override { return "TPCIForm"; }

    TMemo* PCIMemo = nullptr;
    TButton* CloseButton = nullptr;
};

// The help window was laid out for a 300-pixel-high screen: screen height / 300, never
// below 1.
double HelpScaleFactor(int screenHeight);

// Moves the visible controls so that their bounding box starts at the client origin and
// gives the client area the box's size. A one-time step; anchors take over afterwards.
void FitToContents(TForm* form);

// Keeps the control's size and its distance to the bottom edge; its horizontal centre stays
// at the same fraction of the client width.
void AnchorToBottomOnly(TControl* control);

// Makes text safe inside an RTF document: backslash and braces are escaped, bytes above 127
// become \'hh, so a name such as "ACME {EU}" cannot end a group early.
std::string RtfEscape(const std::string& text);
