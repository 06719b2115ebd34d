/*
 * Tests the case description writer and reader with fixed sources, so the whole text can be
 * compared byte for byte. The writer tests cover the header and body layout, "N/A" for facts with
 * no value, and the turning of line breaks into blanks. The reader tests write bytes to a
 * temporary file and check the appended pairs: a written text reads back in order, and the
 * parser's rules hold for tags, markers, colons and missing files.
 */
#include "submission/case_description.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/testing/temp_folder.h"

namespace vrl {
namespace {

// Each source returns a constant, so the expected text below is fully determined.
case_description_sources fixed_sources() {
  case_description_sources s;
  s.brand = [] { return std::string("Vorel"); };
  s.product_version = [] { return std::optional<std::uint32_t>(0x05020100); };
  s.definitions_version = [] { return std::optional<std::uint32_t>(0x123456AB); };
  s.own_version = [] { return std::wstring(L"1.0.3.7"); };
  s.os_name = [] { return std::wstring(L"Debian GNU/Linux 12 (bookworm) x64"); };
  // 17 GiB prints as "17 GB", and 5 GiB plus 99 bytes prints as "5 GB" because the printed value
  // is rounded down to whole gibibytes.
  s.memory = [] {
    return std::optional(std::make_pair(std::uint64_t{17} << 30, (std::uint64_t{5} << 30) + 99));
  };
  s.now = [] { return std::time_t{1710407100}; };  // 2024-03-14 09:05:00 UTC
  s.new_guid = [] {
    return win::GUID{0x0f8fad5b, 0xd9cb, 0x469f, {0xa1, 0x65, 0x70, 0x86, 0x77, 0x28, 0x95, 0x0e}};
  };
  return s;
}

// The body between "<body>" and the case id line. The version 0x05020100 prints as "5.2.256", and
// the definitions 0x123456AB as "123456-ab".
const char* const body_lines =
    "This is automatically generated text. Please, do not change it.\r\n"
    "---------------------------------------------------------------\r\n"
    "VorelDIAG-GUID=0f8fad5b-d9cb-469f-a165-70867728950e\r\n"
    "Vorel Version: 5.2.256\r\n"
    "VorelDIAG Version: 1.0.3.7\r\n"
    "Virus DB version: 123456-ab\r\n"
    "Computer ID:\r\n"
    "OS Version: Debian GNU/Linux 12 (bookworm) x64\r\n"
    "Full Memory: 17 GB\r\n"
    "Free Memory: 5 GB\r\n"
    "System date: 03/14/24 09:05:00\r\n"
    "\r\n"
    "Components in error/warning state: N/A\r\n"
    "---------------------------------------------------------------\r\n"
    "\r\n";

TEST(CaseDescription, IsWrittenLineByLineWithAndWithoutCaseId) {
  const std::string head =
      "<headers>\r\nFROM:a@b.example\r\nX-Vorel-Version: 5.2.256\r\nBrand:Vorel\r\n"
      "package_id:20240314_0905_AB12C_1.zip\r\n\r\n</headers>\r\n\r\n<body>\r\n";
  // Null and empty case ids both leave the case id line out.
  EXPECT_EQ(
      write_case_description(L"a@b.example", "20240314_0905_AB12C_1.zip", nullptr, fixed_sources()),
      head + body_lines + "</body>");
  EXPECT_EQ(
      write_case_description(L"a@b.example", "20240314_0905_AB12C_1.zip", L"", fixed_sources()),
      head + body_lines + "</body>");
  // A case id adds one line just before the closing tag.
  EXPECT_EQ(
      write_case_description(L"a@b.example", "20240314_0905_AB12C_1.zip", L"C-77", fixed_sources()),
      head + body_lines + "CaseID:C-77\r\n</body>");
}

TEST(CaseDescription, UnknownVersionsAndMemoryReadNotAvailable) {
  case_description_sources s = fixed_sources();
  s.product_version = [] { return std::optional<std::uint32_t>(); };
  s.definitions_version = [] { return std::optional<std::uint32_t>(); };
  s.memory = [] { return std::optional<std::pair<std::uint64_t, std::uint64_t>>(); };
  // An empty e-mail still gives its header line, with nothing after the colon.
  const std::string text = write_case_description(L"", "p.zip", nullptr, s);
  for (const char* line :
       {"\r\nFROM:\r\n", "\r\nX-Vorel-Version: N/A\r\n", "\r\nVorel Version: N/A\r\n",
        "\r\nVirus DB version: N/A\r\n", "\r\nFull Memory: N/A\r\n", "\r\nFree Memory: N/A\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(CaseDescription, LineBreaksInTheEmailOrCaseIdCannotAddLines) {
  const std::string text =
      write_case_description(L"a@b\r\nBrand:Evil", "p.zip", L"1\r\n</body>\r\nX", fixed_sources());
  // Each CR and each LF becomes one blank, so every CR LF pair turns into two blanks inside the
  // same line.
  EXPECT_NE(text.find("\r\nFROM:a@b  Brand:Evil\r\n"), std::string::npos);
  EXPECT_NE(text.find("\r\nCaseID:1  </body>  X\r\n</body>"), std::string::npos);
  // The injected "</body>" stays inside the case id line, so only the real closing tag ends the
  // text.
  EXPECT_EQ(text.substr(text.size() - 7), "</body>");
}

TEST(CaseDescription, ProductVersionTexts) {
  EXPECT_EQ(product_version_text(0x05020100), "5.2.256");
  // With the top bit set, the major comes from bits 16 to 30 and the minor is 0.
  EXPECT_EQ(product_version_text(0x80050100), "5.0.256");
  EXPECT_EQ(product_version_text(0xFFFFFFFF), "4294967295.4294967295.4294967295");
}

class CaseDescriptionReader : public ::testing::Test {
 protected:
  case_fields read(const std::string& bytes) {
    // Binary mode writes CR LF exactly as given, so the reader sees the same bytes the writer
    // made.
    std::ofstream(path_, std::ios::binary) << bytes;
    // The list starts with one pair, which shows that reading appends to the fields and does not
    // replace them.
    case_fields fields{{"email", "a@b"}};
    read_case_description(path_, fields);
    return fields;
  }
  testing::TempFolder dir_;
  std::string path_ = dir_.native("d.tmp");
};

TEST_F(CaseDescriptionReader, WrittenTextReadsBackAsItsPairsInOrder) {
  const std::string text = write_case_description(L"a@b.example", "p.zip", L"C-1", fixed_sources());
  const case_fields fields = read(text);
  // Seven pairs: the one already there, four headers, the case id and the description. The blank
  // line before "</headers>" has no colon and adds no pair.
  ASSERT_EQ(fields.size(), 7u);
  EXPECT_EQ(fields[1], (std::pair<std::string, std::string>("FROM", "a@b.example")));
  // The blank after the colon stays part of the value.
  EXPECT_EQ(fields[2], (std::pair<std::string, std::string>("X-Vorel-Version", " 5.2.256")));
  EXPECT_EQ(fields[3], (std::pair<std::string, std::string>("Brand", "Vorel")));
  EXPECT_EQ(fields[4], (std::pair<std::string, std::string>("package_id", "p.zip")));
  EXPECT_EQ(fields[5], (std::pair<std::string, std::string>("case_id", "C-1")));
  EXPECT_EQ(fields[6].first, "desc");
  std::string desc = body_lines;
  // The parser ends each body line with a bare LF, so the expected description swaps every CR LF
  // for LF.
  for (std::size_t at; (at = desc.find("\r\n")) != std::string::npos;) desc.replace(at, 2, "\n");
  EXPECT_EQ(fields[6].second, desc + "CaseID:C-1\n");
}

TEST_F(CaseDescriptionReader, ReadingRules) {
  // In order, the cases show: lines without a colon and text after the body are dropped; a byte
  // order mark is stripped at the start of any line; body blocks add up and a CaseID line also
  // gives its own pair; tags are case-sensitive; empty text gives only the empty description.
  struct Case {
    const char* text;
    case_fields expected;  // after the leading ("email", "a@b")
  } cases[] = {
      {"<headers>\nBrand:Kyo\nTime: 10:15\nno colon\n</headers>\n<body>\nx\n</body>\nafter",
       {{"Brand", "Kyo"}, {"Time", " 10:15"}, {"desc", "x\n"}}},
      {"\xEF\xBB\xBF<headers>\r\n\xEF\xBB\xBF"
       "A:1\r\n</headers>\r\n",
       {{"A", "1"}, {"desc", ""}}},
      {"between\n<body>\na\n</body>\nignored\n<body>\nCaseID:9\n</body>",
       {{"case_id", "9"}, {"desc", "a\nCaseID:9\n"}}},
      {"<HEADERS>\nA:1\n", {{"desc", ""}}},
      {"", {{"desc", ""}}},
  };
  for (const Case& c : cases) {
    case_fields expected{{"email", "a@b"}};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(read(c.text), expected) << c.text;
  }
}

TEST_F(CaseDescriptionReader, AMissingFileOrAFolderGivesAnEmptyDescription) {
  case_fields fields;
  read_case_description(dir_.native("missing"), fields);
  // A folder opens but is not a regular file, so it reads like a missing file.
  read_case_description(dir_.native(), fields);
  EXPECT_EQ(fields, (case_fields{{"desc", ""}, {"desc", ""}}));
}

}  // namespace
}  // namespace vrl
