// Forms (top-level windows), the application object, the screen object and the keys of the
// program.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "menus.h"

class QWidget;
struct FrameMargins;

enum TWindowState { wsNormal, wsMinimized, wsMaximized };
enum TPosition {
    poDesigned,
    poDefault,
    poDefaultPosOnly,
    poDefaultSizeOnly,
    poScreenCenter,
    poDesktopCenter,
    poMainFormCenter,
    poOwnerFormCenter
};
enum TFormStyle { fsNormal, fsMDIChild, fsMDIForm, fsStayOnTop };
enum TCloseAction { caNone, caHide, caFree, caMinimize };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

class TForm : public TWinControl, public TMenuHost {
public:
    explicit TForm(TComponent* AOwner);
    ~TForm() override;
    std::string ClassName() const override { return "TForm"; }
    bool IsTopLevel() const override { return true; }

    // Left/Top/Width/Height are the outer frame; the client area lies below the menu bar.
    int ClientWidth() const override;
    int ClientHeight() const override;
    void SetClientWidth(int value);
    void SetClientHeight(int value);
    void SetBounds(int left, int top, int width, int height) override;
    QWidget* ClientWidget() const override;

    TMainMenu* Menu() const { return FMenu; }
    void SetMenu(TMainMenu* value);
    // Builds the menu bar again from the menu's items.
    void MenuChanged();
    // TMenuHost: the menu's items changed; the menu goes.
    void MenuItemsChanged() override;
    void MenuDestroyed(TMainMenu* menu) override;

    TWindowState WindowState() const { return FWindowState; }
    void SetWindowState(TWindowState value);
    TPosition Position() const { return FPosition; }
    void SetPosition(TPosition value) { FPosition = value; }
    TFormStyle FormStyle() const { return FFormStyle; }
    void SetFormStyle(TFormStyle value);
    TFormBorderStyle BorderStyle() const { return FBorderStyle; }
    void SetBorderStyle(TFormBorderStyle value);
    bool AutoScroll() const { return FAutoScroll; }
    void SetAutoScroll(bool value) { FAutoScroll = value; }
    // The window cannot be made smaller than this outer size.
    void SetMinimumSize(int width, int height);

    void SetVisible(bool value) override;
    // Shows the window and brings it to the front.
    void ShowAndRaise();
    // Shows the window modal to `owner`, as the old library's ShowModal did but without a loop of
    // its own: the window stands in front of `owner`, which (with the windows it belongs to)
    // takes no input until this one hides, and the keyboard then goes back to `owner`. The
    // caller goes on at once; the window's buttons tell it how the window ended.
    void ShowModalTo(TForm* owner);
    // Shows the window in front of the program's others, leaving the keyboard where it is:
    // a window that pops up while another program is active does not take its keystrokes.
    void ShowWithoutActivating();
    // Asks OnClose; hides by default. Closing the main form ends the program.
    void Close();
    bool Active() const;
    void BringToFront() override;
    // The control that gets the focus when the window is activated.
    TWinControl* ActiveControl() const;
    // Focuses `control` at once when the window is active; else it gets the focus (and its
    // enter notifications) when the window is activated.
    void SetActiveControl(TWinControl* control);
    void SetFocusedControl(TWinControl* control) override;

    TNotifyEvent OnShow;
    TNotifyEvent OnHide;
    TNotifyEvent OnActivate;
    TNotifyEvent OnDeactivate;
    TNotifyEvent OnCreate;
    TCloseEvent OnClose;

    // The window system's frame around the client widget, known once the window is shown.
    int FrameLeft() const;
    int FrameTop() const;
    int FrameRight() const;
    int FrameBottom() const;

    // classlib: called from the Qt window.
    void WindowShown();
    void WindowHidden();
    void ActivationChanged(bool active);
    void WindowMovedOrResized();
    // Escape: presses the first visible, enabled cancel button in control order; false when
    // none. A window class may close itself instead.
    virtual bool CancelKey();
    void Dispatch(TMessage& message) override;

protected:
    virtual void DoShow();
    virtual void DoClose(TCloseAction& action);
    // WM_ACTIVATE: fires OnActivate / OnDeactivate.
    virtual void WMActivate(TMessage& message);
    void VisibleChanged() override;
    // Reads the layout resource "<name>.dfm" of this form class into it.
    void ReadFormLayout(const std::string& resourceName);

    void TextChanged() override;
    void DefineProperties() override;
    // The active window closed: the main window takes the keyboard back.
    void ReturnFocusToMainForm();
    // The window manager framed the window other than expected when it was sized and
    // placed, and it has been sized and placed again by the same rules.
    virtual void FrameChanged() {}

private:
    void ApplyWindowFlags();
    void PlaceOnFirstShow();
    // Sets the bounds without changing whether the client or the outer size is kept.
    void Place(int left, int top, int width, int height);
    // The outer size in the normal state with a frame of this size.
    TPoint OuterSizeWith(int frameWidth, int frameHeight) const;
    TPoint CentredPosition(int width, int height) const;
    // Sizes and places the window again for the frame it turned out to get.
    void Reframe(const FrameMargins& frame);
    // Puts the client area at the form's outer corner plus `frame`.
    void PutClientInFrame(const FrameMargins& frame, int clientWidth, int clientHeight);
    // Shows the window again, restored if the window manager has minimised it.
    void ShowWindow();

    struct Impl;
    std::unique_ptr<Impl> d;
    TMainMenu* FMenu = nullptr;
    TWindowState FWindowState = wsNormal;
    TPosition FPosition = poDesigned;
    TFormStyle FFormStyle = fsNormal;
    TFormBorderStyle FBorderStyle = bsSizeable;
    bool FAutoScroll = true;
    bool FShownOnce = false;
};

// Answers a message box: returns the button pressed (mrOk, mrYes, mrNo).
enum TModalResult { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };
enum TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation };
enum TMsgDlgButtons { mbOK, mbYesNo };
using TMessageBoxHook =
    std::function<int(const std::string& text, const std::string& caption, TMsgDlgType type, TMsgDlgButtons buttons)>;

class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;
    std::string ClassName() const override { return "TApplication"; }

    // Starts the toolkit (the units above it are started by StartClassLibrary, startup.h).
    // False, after saying so on stderr, when there is no display to show on.
    bool Initialize(int& argc, char** argv);
    // Creates a form owned by the application; the first becomes the main form.
    template <class T>
    void CreateForm(T*& reference)
    {
        reference = new T(this);
        if (FMainForm == nullptr)
            FMainForm = reference;
    }
    TForm* MainForm() const { return FMainForm; }
    // One of the program's windows is the active one (not another program's, and not a
    // message box of ours either).
    bool Active() const;
    // For a main window built without CreateForm (tests); a freed main form clears itself.
    void SetMainForm(TForm* form) { FMainForm = form; }
    // Shows the main form (in its window state) and runs the event loop until it closes.
    void Run();
    void Terminate();
    bool Terminated() const { return FTerminated; }
    // Handles everything pending (tests use it to let posted messages through).
    void ProcessMessages();

    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& value) { FTitle = value; }
    // The standard handler: an error box with the text (full stop added) and the title.
    void HandleException(const std::exception& e);
    // Shows a message box; the hook (tests) answers instead of a real box.
    int MessageBox(const std::string& text, const std::string& caption, TMsgDlgType type, TMsgDlgButtons buttons);
    void SetMessageBoxHook(TMessageBoxHook hook) { FMessageBoxHook = std::move(hook); }
    // The icon of every window, from an XPM resource.
    void SetIconResource(const std::string& name);

    // How many keys and buttons the user has pressed in the program's windows so far (an event
    // filter may see one press more than once: compare counts, do not add them up).
    unsigned UserPressCount() const;

    // The control under the pointer, tracked for enter/leave notifications.
    TControl* MouseControl() const { return FMouseControl; }
    void UpdateMouseControl();
    // The same once the work in hand is done, as the old platform did at idle time: after a
    // window or control appeared or went. Each look-up asks the display server, which is
    // busy framing a window that has just been shown; of several requests, the last one looks.
    void UpdateMouseControlSoon();
    void ControlDestroyed(TControl* control);

private:
    std::string FTitle;
    TForm* FMainForm = nullptr;
    bool FTerminated = false;
    TControl* FMouseControl = nullptr;
    bool FUpdatingMouse = false;
    bool FMouseDirty = false;
    unsigned FMouseUpdateRequest = 0; // the latest request of UpdateMouseControlSoon
    TMessageBoxHook FMessageBoxHook;
    struct Impl;
    std::unique_ptr<Impl> d;
};

class TScreen {
public:
    int Width() const;
    int Height() const;
    int FormCount() const { return static_cast<int>(FForms.size()); }
    TForm* Forms(int index) const { return FForms.at(index); }
    TForm* ActiveForm() const;

    // classlib: every live form registers itself.
    void AddForm(TForm* form);
    void RemoveForm(TForm* form);

private:
    std::vector<TForm*> FForms;
};

extern TApplication* Application;
extern TScreen* Screen;

// Shows a message box through the application (message dialogs of the old library).
int MessageDlg(const std::string& text, TMsgDlgType type, TMsgDlgButtons buttons);

// The program's keys, once, at program start (forms_keyboard.cpp): Tab and Shift+Tab through
// windowed and drawn controls in the old library's order, Space and Enter on a drawn control
// (what a click does), Enter on the focused button, and the first tab stop of the main window
// focused as it becomes active.
void InstallKeyboard();

// Lets the forms follow what the window system tells beyond the toolkit, once, at program
// start: the window manager's own choice of active window, and a frame it records late.
void FollowWindowSystem();
