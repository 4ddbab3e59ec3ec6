/*
 * Gives the help window its Start action and scaling, and supplies the layout and text helpers
 * used to build the support windows. FitToContents trims a form to its visible controls, and
 * RtfEscape prepares plain text for an RTF document.
 */
#include "supportforms.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "boardimage.h"
#include "stdctrls.h"

// ---- THelpForm -------------------------------------------------------------------------

THelpForm::THelpForm(TComponent* AOwner) : TForm(AOwner)
{
    RegisterMethod("StartButtonClick", TNotifyEvent([this](TObject* sender) { StartButtonClick(sender); }));
}

void THelpForm::StartButtonClick(TObject*)
{
    // The help goes away first, even if no board is found. Only the main form's direct children
    // are searched, and the first board gets the message.
    Hide();
    TForm* main = Application != nullptr ? Application->MainForm() : nullptr;
    if (main == nullptr)
        return;
    for (int i = 0; i < main->ControlCount(); ++i) {
        if (auto* board = dynamic_cast<TBoardImage*>(main->Controls(i))) {
            // Sent, not posted: the popup is open when the click is over.
            SendMessage(board->Handle(), WM_SHOWFIRST, 0, 0);
            return;
        }
    }
}

void THelpForm::ScaleToScreen(int screenHeight)
{
    double s = HelpScaleFactor(screenHeight);
    SetClientWidth(static_cast<int>(std::nearbyint(ClientWidth() * s)));
    SetClientHeight(static_cast<int>(std::nearbyint(ClientHeight() * s)));
}

// ---- TTechForm, TPCIForm ---------------------------------------------------------------

TTechForm::TTechForm(TComponent* AOwner) : TForm(AOwner) {}

TPCIForm::TPCIForm(TComponent* AOwner) : TForm(AOwner) {}

// ---- layout rules ----------------------------------------------------------------------

double HelpScaleFactor(int screenHeight)
{
    // A screen height of 1080 gives 3.6, which takes a client width of 305 to 1098. Heights of 300
    // or less, 0 included, give 1, so a window is never shrunk.
    double s = static_cast<double>(screenHeight) / 300.0;
    return s < 1.0 ? 1.0 : s;
}

void FitToContents(TForm* form)
{
    // Start values the wrong way round, so the first visible control replaces all four; if there
    // is none, left stays greater than right.
    int left = INT_MAX, top = INT_MAX, right = INT_MIN, bottom = INT_MIN;
    for (int i = 0; i < form->ControlCount(); ++i) {
        TControl* c = form->Controls(i);
        if (!c->Visible())
            continue;
        left = std::min(left, c->Left());
        top = std::min(top, c->Top());
        right = std::max(right, c->Left() + c->Width());
        bottom = std::max(bottom, c->Top() + c->Height());
    }
    if (left > right)
        return; // nothing visible: nothing to fit
    // Hidden controls were not measured and are not moved either.
    for (int i = 0; i < form->ControlCount(); ++i) {
        TControl* c = form->Controls(i);
        if (c->Visible())
            c->SetBounds(c->Left() - left, c->Top() - top, c->Width(), c->Height());
    }
    form->SetClientWidth(right - left);
    form->SetClientHeight(bottom - top);
}

void AnchorToBottomOnly(TControl* control)
{
    control->SetAnchors(akBottom);
}

std::string RtfEscape(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto b = static_cast<unsigned char>(ch);
        if (ch == '\\' || ch == '{' || ch == '}') {
            out += '\\';
            out += ch;
        } else if (b > 127) {
            // Bytes above 127 become hex escapes: E9 turns into \'e9. The test needs the unsigned
            // copy, since a plain char may be negative there.
            out += "\\'" + IntToHex(b, 2, HexCase::Lower);
        } else {
            out += ch;
        }
    }
    return out;
}
