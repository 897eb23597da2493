// The folder list and the check box of the skin (see skin_widgets.h).
#include "shell/qt/skin_widgets.h"

#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <algorithm>

namespace shell {
namespace {

// The extra height of a folder-list row over the style's own.
constexpr int kExtraRowHeight = 5;

// Any column other than 0 to 2 yields the stamp, so callers must check the column against kFields
// first.
QString Field(const FolderRow& row, int column) {
  switch (column) {
    case 0: return ToQString(row.name);
    case 1: return ToQString(row.path);
    case 2: return ToQString(row.open);
    default: return ToQString(row.stamp);
  }
}

Qt::Alignment ColumnAlignment(Align align) {
  switch (align) {
    case Align::Left: return Qt::AlignLeft | Qt::AlignVCenter;
    case Align::Right: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignHCenter | Qt::AlignVCenter;
  }
}

}  // namespace

void CellPictureDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  QStyledItemDelegate::paint(painter, option, index);
  const std::size_t column = static_cast<std::size_t>(index.column());
  // Drawn after the cell, so an opaque picture covers its text and selection colour. The painter
  // is shared between cells; save and restore keep the render hint from reaching the next one.
  if (column < pictures_.size() && pictures_[column]) {
    painter->save();
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(option.rect, *pictures_[column]);
    painter->restore();
  }
}

FolderListWidget::FolderListWidget(const SkinControl& record, const SkinPictures& pictures, QWidget* parent)
    : QTableWidget(parent) {
  const std::vector<const SkinColumn*> columns = record.PlacedColumns();
  const int shown = static_cast<int>(columns.size());
  // The model keeps at least four columns so that RowAt can read every field back. A skin placing
  // two columns gets four, with 2 and 3 hidden; one placing six gets six, the last two with empty
  // cells.
  setColumnCount(std::max(shown, kFields));
  std::vector<const QImage*> cellPictures;
  for (int i = 0; i < columnCount(); ++i) {
    const SkinColumn* column = i < shown ? columns[static_cast<std::size_t>(i)] : nullptr;
    // One entry per model column, padding included, because AppendRow indexes this vector without
    // a check.
    alignments_.push_back(ColumnAlignment(column ? column->align : Align::None));
    cellPictures.push_back(column ? pictures.Of(*column) : nullptr);
    if (column) {
      setColumnWidth(i, column->width);
      setHorizontalHeaderItem(i, new QTableWidgetItem(ToQString(column->text)));
    } else {
      setColumnHidden(i, true);
    }
  }
  // The view does not take ownership of a delegate; the parent given here deletes it. The delegate
  // holds plain pointers into the SkinPictures, which must not be reloaded or cleared while the
  // list can still paint.
  setItemDelegate(new CellPictureDelegate(std::move(cellPictures), this));

  horizontalHeader()->hide();
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  // The hidden vertical header still sets the row height: a style default of 24 becomes 29.
  verticalHeader()->setDefaultSectionSize(verticalHeader()->defaultSectionSize() + kExtraRowHeight);
  setShowGrid(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::ExtendedSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setWordWrap(false);
  setTextElideMode(Qt::ElideMiddle);
  // With sorting on, setItem could move a row while AppendRow is still filling it, scattering its
  // fields over several rows.
  setSortingEnabled(false);
}

void FolderListWidget::AppendRow(const FolderRow& row) {
  const int at = rowCount();
  insertRow(at);
  for (int column = 0; column < columnCount(); ++column) {
    // The table takes ownership of the item in setItem.
    auto* item = new QTableWidgetItem(column < kFields ? Field(row, column) : QString());
    item->setTextAlignment(alignments_[static_cast<std::size_t>(column)]);
    setItem(at, column, item);
  }
  // Select without Clear adds to the selection, so several marked rows can be restored in turn.
  // Rows extends it over all columns, which isRowSelected requires.
  if (row.selected)
    selectionModel()->select(model()->index(at, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void FolderListWidget::ClearRows() { setRowCount(0); }

void FolderListWidget::RemovePath(std::string_view path) {
  const QString wanted = ToQString(path);
  // Runs from the bottom because removeRow shifts the later rows up; going down, the second of two
  // adjacent matches would be skipped.
  for (int row = rowCount() - 1; row >= 0; --row)
    if (item(row, 1) && item(row, 1)->text() == wanted) removeRow(row);
}

std::optional<FolderRow> FolderListWidget::RowAt(int row) const {
  if (row < 0 || row >= rowCount()) return std::nullopt;
  auto text = [&](int column) { return item(row, column) ? item(row, column)->text().toStdString() : std::string(); };
  return FolderRow{text(0), text(1), text(2), text(3), selectionModel()->isRowSelected(row, QModelIndex())};
}

std::optional<std::pair<int, FolderRow>> FolderListWidget::TakeFirstSelected() {
  for (int row = 0; row < rowCount(); ++row) {
    if (!selectionModel()->isRowSelected(row, QModelIndex())) continue;
    // Read before the removal, so the copy still says selected. The row is in range, so the result
    // is never empty, and the index returned is the one held before removal.
    std::optional<FolderRow> taken = RowAt(row);
    removeRow(row);
    return std::make_pair(row, std::move(*taken));
  }
  return std::nullopt;
}

std::vector<FolderRow> FolderListWidget::Rows() const {
  std::vector<FolderRow> rows;
  // RowAt returns copies, so the result can be reordered and passed to SetRows, which clears the
  // table first.
  for (int row = 0; row < rowCount(); ++row) rows.push_back(*RowAt(row));
  return rows;
}

void FolderListWidget::SetRows(const std::vector<FolderRow>& rows) {
  ClearRows();
  clearSelection();
  for (const FolderRow& row : rows) AppendRow(row);
}

}  // namespace shell
