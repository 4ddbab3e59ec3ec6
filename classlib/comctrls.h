// TListView: a list of items in report style, the old library's common control for tables.
// Each item is a row: its Caption is the first column, its SubItems the next ones; columns
// carry a header caption and a width (-1: as wide as the widest text, header included).
// A screen reader hears it as a table with its column headers; the caption of the control
// is its accessible name. The user selects whole rows; nothing can be edited.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "control.h"
#include "stdctrls.h"

class TListView;

class TListColumn {
public:
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value);
    int Width() const { return FWidth; }
    void SetWidth(int value);

private:
    friend class TListColumns;
    TListColumn(TListView* view, int index) : FView(view), FIndex(index) {}
    TListView* FView;
    int FIndex;
    std::string FCaption;
    int FWidth = 50;
};

class TListColumns {
public:
    explicit TListColumns(TListView* view) : FView(view) {}
    TListColumn* Add();
    int Count() const { return static_cast<int>(FItems.size()); }
    TListColumn* Items(int index) const { return FItems.at(static_cast<std::size_t>(index)).get(); }

private:
    TListView* FView;
    std::vector<std::unique_ptr<TListColumn>> FItems;
};

class TListItem {
public:
    const std::string& Caption() const { return FCaption; }
    void SetCaption(const std::string& value);
    TStringList* SubItems() const { return FSubItems.get(); }
    int Index() const { return FIndex; }

private:
    friend class TListItems;
    TListItem(TListView* view, int index);
    TListView* FView;
    int FIndex;
    std::string FCaption;
    std::unique_ptr<TStringList> FSubItems;
};

class TListItems {
public:
    explicit TListItems(TListView* view) : FView(view) {}
    TListItem* Add();
    void Clear();
    int Count() const { return static_cast<int>(FItems.size()); }
    TListItem* Item(int index) const { return FItems.at(static_cast<std::size_t>(index)).get(); }
    // Changes between the two are shown at once at the end.
    void BeginUpdate();
    void EndUpdate();

private:
    TListView* FView;
    std::vector<std::unique_ptr<TListItem>> FItems;
};

enum TViewStyle { vsIcon, vsSmallIcon, vsList, vsReport };

class TListView : public TWinControl {
public:
    explicit TListView(TComponent* AOwner);
    ~TListView() override;
    std::string ClassName() const override { return "TListView"; }

    TListColumns* Columns() const { return FColumns.get(); }
    TListItems* Items() const { return FItems.get(); }
    TViewStyle ViewStyle() const { return vsReport; }
    // The selected row, -1 when none; setting it from code scrolls the row into view.
    int ItemIndex() const;
    void SetItemIndex(int value);
    // The text in a cell as shown (tests, copying).
    std::string CellText(int row, int column) const;
    // Several rows may be selected (Shift and Ctrl with the arrows or the pointer).
    bool MultiSelect() const { return FMultiSelect; }
    void SetMultiSelect(bool value);
    // Whether row `index` is selected; the rows selected, top first.
    bool Selected(int index) const;
    void SetSelected(int index, bool value);
    std::vector<int> SelectedRows() const;
    // The user changed the selection (not fired for changes made from code).
    TNotifyEvent OnSelectItem;

    // classlib: a column, an item or the whole list changed.
    void ColumnChanged(int index);
    void ItemChanged(int index);
    void Rebuild();
    void SetUpdating(bool value);

protected:
    void TextChanged() override;

private:
    void FitColumns();
    std::unique_ptr<TListColumns> FColumns;
    std::unique_ptr<TListItems> FItems;
    bool FUpdating = false;
    bool FMultiSelect = false;
    bool FSelecting = false; // the selection is being set from code
};

// TProgressBar: how far a long task has come, Position between Min and Max. A screen reader
// hears it as a progress bar with its value; the caption is its accessible name.
class TProgressBar : public TWinControl {
public:
    explicit TProgressBar(TComponent* AOwner);
    std::string ClassName() const override { return "TProgressBar"; }
    int Min() const { return FMin; }
    int Max() const { return FMax; }
    int Position() const { return FPosition; }
    void SetPosition(int value);

protected:
    void TextChanged() override;

private:
    int FMin = 0;
    int FMax = 100;
    int FPosition = 0;
};
