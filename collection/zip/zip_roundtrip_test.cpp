// Our reader lists what our writer wrote, in both of the writer's forms.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "collection/zip/zip_progress.h"
#include "collection/zip/zip_reader.h"
#include "collection/zip/zip_writer.h"
#include "core/testing/temp_folder.h"

namespace vrl::support_fwk {
namespace {

TEST(ZipRoundTrip, TheReaderListsTheWritersArchivesOfBothForms) {
  testing::TempFolder t;
  // A fixed seed of 3 gives the same binary content on every run.
  std::mt19937 random(3);
  std::string binary(100000, '\0');
  for (char& c : binary) c = static_cast<char>(random());
  // A text with a UTF-8 byte order mark, a non-ASCII name holding random bytes, an empty file, and
  // a 300-character name holding 70000 bytes.
  const std::vector<std::pair<std::wstring, std::string>> files = {
      {L"info/comment.txt",
       "\xEF\xBB\xBF"
       "email: a@b.example\r\n"},
      {L"etc/x\u00e9\u20ac.bin", binary},
      {L"empty", ""},
      {std::wstring(300, L'n') + L".txt", std::string(70000, 'a')},
  };
  // The second round turns on the writer's Zip64 switch.
  for (const bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "with the Zip64 switch" : "classic");
    const std::wstring archive = t.path(zip64 ? "64.zip" : "classic.zip");
    ZipProgress state;
    auto writer = ZipWriter::Create(archive, zip64, &state);
    ASSERT_NE(writer, nullptr);
    for (std::size_t i = 0; i < files.size(); ++i) {
      // Each source gets its own file; t.write returns its wide path.
      const std::wstring source = t.write("source" + std::to_string(i), files[i].second);
      ASSERT_EQ(writer->AddFile(files[i].first, source), ZipOk);
    }
    // End writes the central directory, so the reader opens only after it.
    ASSERT_EQ(writer->End(), ZipOk);

    ZipReaderPtr reader = open_zip(archive);
    ASSERT_NE(reader, nullptr);
    ZipEntry entry;
    ASSERT_EQ(get_zip_item(*reader, -1, entry), ZR_OK);
    // Index -1 gives the count in entry.index.
    ASSERT_EQ(entry.index, static_cast<std::int64_t>(files.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
      ASSERT_EQ(get_zip_item(*reader, static_cast<std::int64_t>(i), entry), ZR_OK);
      EXPECT_EQ(entry.name, files[i].first);
      // Only names and uncompressed sizes are compared, not the contents.
      EXPECT_EQ(entry.uncompressed_size, files[i].second.size());
    }
    EXPECT_EQ(close_zip(std::move(reader)), ZR_OK);
  }
}

}  // namespace
}  // namespace vrl::support_fwk
