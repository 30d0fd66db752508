#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/// The box-drawn tables of the list commands.
namespace qv::cli::table {

enum class Align { kLeft, kCenter };

/// A table with an outer border, lines between columns and between every two rows, and a
/// header row whose text is underlined inside its cell. Cells get one blank of padding on each
/// side. In colour the lines are grey (terminal colour 8) and the header text green (colour 2);
/// without colour the same table is plain text.
class Table {
 public:
  explicit Table(std::vector<std::string> headers);

  void SetAlign(std::size_t column, Align align);
  /// Missing cells are empty; extra cells are dropped.
  void AddRow(std::vector<std::string> cells);

  /// The table, each line ended by a line feed.
  std::string Render(bool color) const;

 private:
  std::vector<std::string> headers_;
  std::vector<Align> aligns_;
  std::vector<std::vector<std::string>> rows_;
};

/// Columns a text takes on a terminal: wide East Asian characters and emoji count two,
/// combining marks and joiners none.
std::size_t DisplayWidth(std::string_view text);

}  // namespace qv::cli::table
