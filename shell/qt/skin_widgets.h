// The widgets of the skin's windowed controls that differ from Qt's own:
// a check box that leaves its state to the program, and the folder list.
//
// Window thread only.
#pragma once

#include <QCheckBox>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/graphic_xml.h"
#include "shell/qt/skin_painter.h"
#include "shell/window.h"

namespace shell {

// A check box that does not toggle when clicked: the click is reported
// (clicked()) and the program sets the new state itself.
class SkinCheckBox final : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void nextCheckState() override {}
};

// Draws a column's picture stretched over each of its cells, after the
// cell itself.
class CellPictureDelegate final : public QStyledItemDelegate {
 public:
  // `pictures[i]`: the picture of column i, or null.
  CellPictureDelegate(std::vector<const QImage*> pictures, QObject* parent)
      : QStyledItemDelegate(parent), pictures_(std::move(pictures)) {}
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;

 private:
  std::vector<const QImage*> pictures_;
};

// The shared-folder list: a report-style list with grid lines, full-row
// selection of several rows and no header, one row per folder with its
// name, path, ">>" and stamp in columns 0 to 3. The skin's column records
// give the visible columns in index order, with their widths, alignments
// and pictures; a row keeps all four texts even when the skin shows fewer
// columns. Rows are the style's height plus 5 pixels.
class FolderListWidget final : public QTableWidget {
 public:
  FolderListWidget(const SkinControl& record, const SkinPictures& pictures, QWidget* parent);

  void AppendRow(const FolderRow& row);
  void ClearRows();
  // Removes every row whose path is `path`.
  void RemovePath(std::string_view path);
  std::optional<FolderRow> RowAt(int row) const;
  // The first selected row (topmost) with its index, removed from the list.
  std::optional<std::pair<int, FolderRow>> TakeFirstSelected();
  // Every row, top first, with its selection.
  std::vector<FolderRow> Rows() const;
  // Replaces the rows, selecting those marked selected.
  void SetRows(const std::vector<FolderRow>& rows);

 private:
  static constexpr int kFields = 4;  // name, path, ">>", stamp
  std::vector<Qt::Alignment> alignments_;
};

}  // namespace shell
