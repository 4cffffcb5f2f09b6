// The store cases against the SQLite file and against the store in memory.
#include "index/sqlite/pdf_index.h"
#include "tests/index/memory_store.h"
#include "tests/index/store_contract.h"

namespace kx::testkit {
namespace {

struct SqliteFile {
  std::optional<index::PdfIndex> idx;
  std::optional<db::Connection> c;
  std::unique_ptr<index::RunStore> open(const std::filesystem::path& scratch) {
    idx.emplace(scratch / "pdf_index.db");
    c.emplace(idx->connect());
    return index::make_sqlite_store(*c);
  }
};

struct InMemory {
  std::unique_ptr<index::RunStore> open(const std::filesystem::path&) { return std::make_unique<MemoryStore>(); }
};

using Stores = ::testing::Types<SqliteFile, InMemory>;
INSTANTIATE_TYPED_TEST_SUITE_P(Local, StoreContract, Stores);

}  // namespace
}  // namespace kx::testkit
