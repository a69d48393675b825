// What the client's sources share: reading a whole file, and early returns like QM_TRY and
// QM_TRY_ASSIGN that first turn the error of a core or transport Result into a client::Error.
#pragma once

#include <filesystem>

#include "net/client.hpp"
#include "protocol/bytes.hpp"

namespace qm::client::detail {
// The whole file, or the I/O error of opening or reading it.
Result<Bytes> read_file(const std::filesystem::path& path);
}  // namespace qm::client::detail

#define QM_CLIENT_TRY(expr)                                               \
  do {                                                                    \
    auto&& qm_ctry_r_ = (expr);                                           \
    if (!qm_ctry_r_.ok()) return ::qm::client::Error(qm_ctry_r_.error()); \
  } while (0)

#define QM_CLIENT_TRY_ASSIGN(lhs, expr)                                \
  auto QM_CAT_(qm_ctry_v_, __LINE__) = (expr);                         \
  if (!QM_CAT_(qm_ctry_v_, __LINE__).ok())                             \
    return ::qm::client::Error(QM_CAT_(qm_ctry_v_, __LINE__).error()); \
  lhs = std::move(QM_CAT_(qm_ctry_v_, __LINE__)).value()
