#pragma once
// The general geometry library's Delaunay triangulation of a point set, as trisweep is compared
// with it: exact predicates, the points inserted as one range (which sorts them along a
// space-filling curve first), and the triangles listed as 1-based index rows of doubles, as
// trisweep returns them. Needs Debian's libcgal-dev (header-only).

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <CGAL/Delaunay_triangulation_2.h>
#include <CGAL/Exact_predicates_inexact_constructions_kernel.h>
#include <CGAL/Triangulation_vertex_base_with_info_2.h>

namespace kelvora::trisweep::bench {

// The triangles of the n points (x[i], y[i]) as rows of `result` (three numbers a row);
// returns the row count.
inline std::size_t library_rows(const double* x, const double* y, std::size_t n,
                                std::vector<double>& result) {
  using Kernel = CGAL::Exact_predicates_inexact_constructions_kernel;
  using Vb = CGAL::Triangulation_vertex_base_with_info_2<std::uint32_t, Kernel>;
  using Tds = CGAL::Triangulation_data_structure_2<Vb>;
  using Delaunay = CGAL::Delaunay_triangulation_2<Kernel, Tds>;
  std::vector<std::pair<Kernel::Point_2, std::uint32_t>> indexed;
  indexed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    indexed.emplace_back(Kernel::Point_2(x[i], y[i]), static_cast<std::uint32_t>(i));
  }
  Delaunay dt(indexed.begin(), indexed.end());
  result = std::vector<double>(3 * dt.number_of_faces());
  std::size_t rows = 0;
  for (auto f = dt.finite_faces_begin(); f != dt.finite_faces_end(); ++f, ++rows) {
    for (int k = 0; k < 3; ++k) result[3 * rows + k] = f->vertex(k)->info() + 1.0;
  }
  return rows;
}

}  // namespace kelvora::trisweep::bench
