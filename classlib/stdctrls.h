// Standard controls: labels, buttons, combo boxes, check boxes, radio buttons, memos,
// rich-text edits and status bars, with the event rules of the old library:
//  - setting ItemIndex from code fires no OnChange; typing into a combo box's text field
//    fires OnChange with ItemIndex -1;
//  - setting Checked of a check box from code fires OnClick only when the tick changes;
//  - in a group of radio buttons (same parent) only the button that becomes selected fires
//    OnClick, whether the user or code selected it; only the selected button is a tab stop,
//    and the arrow keys move the selection within the group;
//  - check boxes and radio buttons take clicks on their whole bounds, not only on the text.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control.h"

class QComboBox;

// A list of 8-bit strings with a change notification.
class TStringList : public TPersistent {
public:
    std::string ClassName() const override { return "TStringList"; }
    void Assign(const TPersistent* source) override;
    void Assign(const std::vector<std::string>& lines);

    int Count() const { return static_cast<int>(FItems.size()); }
    const std::string& Strings(int index) const { return FItems.at(index); }
    const std::vector<std::string>& Items() const { return FItems; }
    void Add(const std::string& line);
    void Clear();
    // Lines joined with CR LF, each followed by CR LF.
    std::string Text() const;
    // Splits at CR LF, LF or CR.
    void SetText(const std::string& text);
    TNotifyEvent OnChange;

private:
    void Changed();
    std::vector<std::string> FItems;
};

class TLabel : public TGraphicControl {
public:
    explicit TLabel(TComponent* AOwner);
    std::string ClassName() const override { return "TLabel"; }
    TAlignment Alignment() const { return FAlignment; }
    void SetAlignment(TAlignment value);
    bool WordWrap() const { return FWordWrap; }
    void SetWordWrap(bool value);
    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool value);
    TAccessibleRole AccessibleRole() const override { return arLabel; }

protected:
    void DefineProperties() override;
    void Paint() override;
    bool CanAutoSize(int& newWidth, int& newHeight) override;

private:
    TAlignment FAlignment = taLeftJustify;
    bool FWordWrap = false;
    bool FTransparent = false;
};

class TButton : public TWinControl {
public:
    explicit TButton(TComponent* AOwner);
    std::string ClassName() const override { return "TButton"; }
    bool Cancel() const { return FCancel; }
    void SetCancel(bool value) { FCancel = value; }
    bool Default() const { return FDefault; }
    void SetDefault(bool value);

protected:
    void DefineProperties() override;
    void TextChanged() override;

private:
    bool FCancel = false;
    bool FDefault = false;
};

enum TComboBoxStyle { csDropDown, csSimple, csDropDownList };

class TComboBox : public TWinControl {
public:
    explicit TComboBox(TComponent* AOwner);
    ~TComboBox() override;
    std::string ClassName() const override { return "TComboBox"; }
    TStringList* Items() const { return FItems.get(); }
    int ItemIndex() const { return FItemIndex; }
    // Selects without firing OnChange; -1 clears the selection and the text.
    void SetItemIndex(int value);
    std::string Text() const;
    void SetText(const std::string& value);
    TNotifyEvent OnChange;
    // Its own name, else that of its panel (the option it sets).
    std::string AccessibleName() const override;
    // classlib: the user picked an item or typed.
    void UserSelected(int index);
    void UserTyped();

protected:
    void DefineProperties() override;

private:
    void ItemsChanged();
    // The toolkit's combo box, made when the control is first shown or first needs it.
    QComboBox* Box();
    void ConnectEdit();
    std::unique_ptr<TStringList> FItems;
    int FItemIndex = -1;
    std::string FText; // the text field's contents
    bool FEditable = true;
    QComboBox* FBox = nullptr;
};

class TButtonControl : public TWinControl {
public:
    using TWinControl::TWinControl;
    std::string ClassName() const override { return "TButtonControl"; }
    bool Checked() const { return FChecked; }
    virtual void SetChecked(bool value) = 0;

protected:
    bool FChecked = false;
};

class TCheckBox : public TButtonControl {
public:
    explicit TCheckBox(TComponent* AOwner);
    std::string ClassName() const override { return "TCheckBox"; }
    void SetChecked(bool value) override;
    // classlib: the user toggled the box.
    void UserToggled(bool checked);

protected:
    void DefineProperties() override;
    void TextChanged() override;
};

class TRadioButton : public TButtonControl {
public:
    explicit TRadioButton(TComponent* AOwner);
    std::string ClassName() const override { return "TRadioButton"; }
    void SetChecked(bool value) override;
    // classlib: the user selected this button.
    void UserSelected();
    // classlib: an arrow key selects the next (step 1) or previous (-1) button of the group.
    void SelectNeighbour(int step);

protected:
    void DefineProperties() override;
    void TextChanged() override;

private:
    void TurnSiblingsOff();
};

class TMemo : public TWinControl {
public:
    explicit TMemo(TComponent* AOwner);
    ~TMemo() override;
    std::string ClassName() const override { return "TMemo"; }
    TStringList* Lines() const { return FLines.get(); }
    std::string Text() const;
    void SetText(const std::string& value);
    void Clear() { FLines->Clear(); }
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);
    TScrollStyle ScrollBars() const { return FScrollBars; }
    void SetScrollBars(TScrollStyle value);
    bool WordWrap() const { return FWordWrap; }
    void SetWordWrap(bool value);

protected:
    void DefineProperties() override;

private:
    void LinesChanged();
    std::unique_ptr<TStringList> FLines;
    bool FReadOnly = false;
    TScrollStyle FScrollBars = ssNone;
    bool FWordWrap = true;
    bool FSyncing = false;
};

class TRichEdit : public TWinControl {
public:
    explicit TRichEdit(TComponent* AOwner);
    std::string ClassName() const override { return "TRichEdit"; }
    // Loads a rich-text (RTF) document, as the old control's Lines.LoadFromStream did.
    void LoadRtf(const std::string& rtf);
    // The plain text shown.
    std::string PlainText() const;
    bool ReadOnly() const { return FReadOnly; }
    void SetReadOnly(bool value);
    void SetScrollBars(TScrollStyle value);

protected:
    void ColorChanged() override;

private:
    bool FReadOnly = false;
    std::string FRtf;
};

enum TStatusPanelBevel { pbNone, pbLowered, pbRaised };

class TStatusBar : public TWinControl {
public:
    explicit TStatusBar(TComponent* AOwner);
    std::string ClassName() const override { return "TStatusBar"; }
    // One panel with the given bevel; its text.
    void SetSimplePanel(TStatusPanelBevel bevel);
    std::string PanelText() const { return FText; }
    void SetPanelText(const std::string& value);

private:
    std::string FText;
};

// Registers the standard controls and panels with the layout's class registry; called once at
// program start.
void RegisterStandardClasses();
