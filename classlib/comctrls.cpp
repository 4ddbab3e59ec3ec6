/*
 * Shows a list view on a QTableWidget and a progress bar on a QProgressBar. Columns and items hold
 * the list's data and report changes to their view, which copies the texts into table cells. A
 * changed item normally rewrites only its own row, while column changes and added or cleared items
 * refill the table. FUpdating holds that copying back during bulk changes, and FSelecting keeps
 * selection changes made by code from reaching OnSelectItem.
 */
#include "comctrls.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QProgressBar>
#include <QTableWidget>

#include <algorithm>

#include "graphics_qt.h"

namespace {

// The cast holds because the TListView constructor makes its widget a QTableWidget.
QTableWidget* Table(const TListView* view)
{
    return static_cast<QTableWidget*>(view->Widget());
}

} // namespace

// ---- columns and items -----------------------------------------------------------------

void TListColumn::SetCaption(const std::string& value)
{
    FCaption = value;
    FView->ColumnChanged(FIndex);
}

void TListColumn::SetWidth(int value)
{
    FWidth = value;
    FView->ColumnChanged(FIndex);
}

TListColumn* TListColumns::Add()
{
    // Count() is still the old number here, so the first column gets index 0; after the insertion
    // Count() - 1 names the same column.
    FItems.emplace_back(new TListColumn(FView, Count()));
    FView->ColumnChanged(Count() - 1);
    return FItems.back().get();
}

TListItem::TListItem(TListView* view, int index)
    : FView(view), FIndex(index), FSubItems(std::make_unique<TStringList>())
{
    // The handler keeps this item's address, so an item must stay where it was created.
    FSubItems->OnChange = [this](TObject*) { FView->ItemChanged(FIndex); };
}

void TListItem::SetCaption(const std::string& value)
{
    FCaption = value;
    FView->ItemChanged(FIndex);
}

// Outside BeginUpdate and EndUpdate each call refills the whole table: adding 100 items one by one
// writes 1 + 2 + ... + 100 = 5050 rows.
TListItem* TListItems::Add()
{
    FItems.emplace_back(new TListItem(FView, Count()));
    FView->Rebuild();
    return FItems.back().get();
}

// Pointers handed out by Add are dead after this.
void TListItems::Clear()
{
    FItems.clear();
    FView->Rebuild();
}

void TListItems::BeginUpdate()
{
    FView->SetUpdating(true);
}

// Refills the table once for everything changed since BeginUpdate. The state is a flag, not a
// count, so the first EndUpdate ends the update even after two BeginUpdate calls.
void TListItems::EndUpdate()
{
    FView->SetUpdating(false);
}

// ---- TListView -------------------------------------------------------------------------

TListView::TListView(TComponent* AOwner)
    : TWinControl(AOwner), FColumns(std::make_unique<TListColumns>(this)), FItems(std::make_unique<TListItems>(this))
{
    auto* table = new QTableWidget;
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setTabKeyNavigation(false); // Tab leaves the list, as in the old control
    table->verticalHeader()->setVisible(false);
    table->horizontalHeader()->setHighlightSections(false);
    table->setWordWrap(false);
    table->setShowGrid(false);
    // Rows as high as a line of text, as in the old control, not the toolkit's roomier default.
    table->verticalHeader()->setDefaultSectionSize(table->fontMetrics().height() + 4);
    QObject::connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, table, [this] {
        if (!FUpdating && !FSelecting && OnSelectItem)
            CallGuarded([this] { OnSelectItem(this); });
    });
    SetWidget(table);
    FTabStop = true;
    FColor = clWindow;
    SetBounds(0, 0, 250, 150);
}

TListView::~TListView() = default;

void TListView::TextChanged()
{
    // The caption names the table for screen readers; the list shows no caption itself.
    Table(this)->setAccessibleName(FromAnsi(FCaption));
}

// Headers and cells both depend on the columns, so any column change refills everything and the
// index is not needed.
void TListView::ColumnChanged(int)
{
    Rebuild();
}

void TListView::ItemChanged(int index)
{
    if (FUpdating)
        return;
    QTableWidget* table = Table(this);
    // The row may not be in the table yet, or the item no longer in the list; a full refill brings
    // both back in step.
    if (index < 0 || index >= table->rowCount() || index >= FItems->Count()) {
        Rebuild();
        return;
    }
    const TListItem* item = FItems->Item(index);
    for (int c = 0; c < FColumns->Count(); ++c) {
        // Column 0 shows the caption and column c sub-item c - 1. With two sub-items, column 3
        // asks for index 2, which is not below 2, and stays blank.
        const std::string text = c == 0         ? item->Caption()
            : c - 1 < item->SubItems()->Count() ? item->SubItems()->Strings(c - 1)
                                                : std::string();
        // The table owns the new cell and deletes the one it replaces.
        table->setItem(index, c, new QTableWidgetItem(FromAnsi(text)));
    }
    FitColumns();
}

void TListView::SetUpdating(bool value)
{
    FUpdating = value;
    if (!value)
        Rebuild();
}

void TListView::Rebuild()
{
    if (FUpdating)
        return;
    QTableWidget* table = Table(this);
    // Read before the refill, because changing the row count can move the current row.
    const int selected = table->currentRow();
    // Filling the table moves the selection; that is no choice of the user's.
    FSelecting = true;
    table->clearContents();
    table->setColumnCount(FColumns->Count());
    QStringList headers;
    for (int c = 0; c < FColumns->Count(); ++c)
        headers << FromAnsi(FColumns->Items(c)->Caption());
    table->setHorizontalHeaderLabels(headers);
    table->setRowCount(FItems->Count());
    FUpdating = true; // one row at a time, without fitting after each
    for (int r = 0; r < FItems->Count(); ++r) {
        const TListItem* item = FItems->Item(r);
        for (int c = 0; c < FColumns->Count(); ++c) {
            const std::string text = c == 0         ? item->Caption()
                : c - 1 < item->SubItems()->Count() ? item->SubItems()->Strings(c - 1)
                                                    : std::string();
            table->setItem(r, c, new QTableWidgetItem(FromAnsi(text)));
        }
    }
    FUpdating = false;
    // Still under FSelecting, so restoring the row raises no OnSelectItem. If row 4 was current
    // and three rows remain, nothing is restored.
    if (selected >= 0 && selected < table->rowCount())
        table->setCurrentCell(selected, 0);
    FSelecting = false;
    FitColumns();
}

void TListView::FitColumns()
{
    QTableWidget* table = Table(this);
    for (int c = 0; c < FColumns->Count() && c < table->columnCount(); ++c) {
        const int width = FColumns->Items(c)->Width();
        // A negative width means the column fits its contents, so it is measured again after each
        // refill or item change.
        if (width < 0)
            table->resizeColumnToContents(c);
        else
            table->setColumnWidth(c, width);
    }
}

int TListView::ItemIndex() const
{
    const QTableWidget* table = Table(this);
    // Clearing the selection leaves a current row behind, so that row counts only while something
    // is selected.
    return table->selectionModel()->hasSelection() ? table->currentRow() : -1;
}

// An index outside the table, such as -1, clears the selection. OnSelectItem stays silent either
// way.
void TListView::SetItemIndex(int value)
{
    QTableWidget* table = Table(this);
    FSelecting = true;
    if (value < 0 || value >= table->rowCount()) {
        table->clearSelection();
    } else {
        table->setCurrentCell(value, 0);
        table->selectRow(value);
    }
    FSelecting = false;
}

void TListView::SetMultiSelect(bool value)
{
    FMultiSelect = value;
    Table(this)->setSelectionMode(value ? QAbstractItemView::ExtendedSelection : QAbstractItemView::SingleSelection);
}

bool TListView::Selected(int index) const
{
    const QTableWidget* table = Table(this);
    return index >= 0 && index < table->rowCount() && table->selectionModel()->isRowSelected(index, QModelIndex());
}

// Changes one row and leaves the others as they are; the current row does not move and
// OnSelectItem is not raised.
void TListView::SetSelected(int index, bool value)
{
    QTableWidget* table = Table(this);
    if (index < 0 || index >= table->rowCount())
        return;
    FSelecting = true;
    // The Rows flag stretches the cell in column 0 to its whole row, which is what Selected checks
    // for.
    table->selectionModel()->select(table->model()->index(index, 0),
                                    (value ? QItemSelectionModel::Select : QItemSelectionModel::Deselect)
                                        | QItemSelectionModel::Rows);
    FSelecting = false;
}

std::vector<int> TListView::SelectedRows() const
{
    std::vector<int> rows;
    for (const QModelIndex& index : Table(this)->selectionModel()->selectedRows())
        rows.push_back(index.row());
    // The selection model promises no order, so rows picked as 5 then 2 are returned as 2, 5.
    std::sort(rows.begin(), rows.end());
    return rows;
}

// ---- TProgressBar ----------------------------------------------------------------------

TProgressBar::TProgressBar(TComponent* AOwner) : TWinControl(AOwner)
{
    auto* bar = new QProgressBar;
    bar->setRange(FMin, FMax);
    bar->setValue(FPosition);
    bar->setTextVisible(true);
    SetWidget(bar);
    SetBounds(0, 0, 150, 17);
}

void TProgressBar::SetPosition(int value)
{
    // Clamping comes before the comparison: with a range of 0 to 100, setting 130 and then 140
    // gives 100 twice, and the second call leaves the bar alone.
    value = std::clamp(value, FMin, FMax);
    if (value == FPosition)
        return;
    FPosition = value;
    static_cast<QProgressBar*>(Widget())->setValue(value);
}

void TProgressBar::TextChanged()
{
    Widget()->setAccessibleName(FromAnsi(FCaption));
}

// Reads the table, not the items, so changes made since BeginUpdate appear only after EndUpdate. A
// cell that does not exist gives an empty string.
std::string TListView::CellText(int row, int column) const
{
    const QTableWidgetItem* item = Table(this)->item(row, column);
    return item != nullptr ? ToAnsi(item->text()) : std::string();
}
