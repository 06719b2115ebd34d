/*
 * Checks parsing, composing, validation, predefined stores and normalization of property paths
 * against tables of expected parts, and that part views follow copies and moves of their object.
 * The last fixture installs a logger with a fixed event stamp that writes into a memory stream, so
 * the exact warning lines, with their source tags, are compared as text.
 */
#include "product/settings/property_path.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/log/log.h"
#include "core/log/logger.h"
#include "core/testing/log_fixture.h"
#include "core/testing/memory_stream.h"
#include "core/text/text.h"

namespace vrl::settings {
namespace {

// Parts are wide C strings compared against views; an absent part is written as an empty literal.
struct Expected {
  const wchar_t* path;
  const wchar_t* scheme;
  const wchar_t* store;
  const wchar_t* section;
  const wchar_t* key;
  StoreKind kind;
};

// Compares every part and the kind, so a case catches both a wrong split and a wrong
// classification.
void expect_parts(const PropertyPath& p, const Expected& e) {
  EXPECT_EQ(p.path(), e.path);
  EXPECT_EQ(p.scheme(), e.scheme);
  EXPECT_EQ(p.store(), e.store);
  EXPECT_EQ(p.section(), e.section);
  EXPECT_EQ(p.key(), e.key);
  EXPECT_EQ(p.kind(), e.kind);
}

// The error code Validate raises, or none when the path is valid.
std::optional<int> validation_error(const PropertyPath& p) {
  // A valid path must come back unchanged from Validate; an invalid one must raise property_error
  // with the fixed message, whose code goes back to the caller.
  try {
    EXPECT_EQ(p.Validate(), p.path());
    return std::nullopt;
  } catch (const exceptions::property_error& e) {
    EXPECT_STREQ(e.what(), "Path is not valid");
    return e.code();
  }
}

// Each case checks the recomposed text, not the input: Compose adds a missing separator and drops
// a trailing slash or a key whose section is empty.
TEST(PropertyPath, ParsesComposesAndClassifiesTexts) {
  struct Case {
    const wchar_t* text;
    Expected parsed;
    bool valid;
  };
  using K = StoreKind;
  const Case cases[] = {
      {L"avcfg://settings/Support/BetaSupportLastUpload",
       {L"avcfg://settings/Support/BetaSupportLastUpload", L"avcfg", L"settings", L"Support",
        L"BetaSupportLastUpload", K::product_configuration},
       true},
      {L"avcfg://settings",
       {L"avcfg://settings", L"avcfg", L"settings", L"", L"", K::product_configuration},
       true},
      {L"avcfg://settings/Common",
       {L"avcfg://settings/Common", L"avcfg", L"settings", L"Common", L"",
        K::product_configuration},
       true},
      {L"avcfg://", {L"avcfg://", L"avcfg", L"", L"", L"", K::product_configuration}, false},
      {L"avcfg", {L"avcfg://", L"avcfg", L"", L"", L"", K::product_configuration}, false},
      {L"", {L"://", L"", L"", L"", L"", K::unknown}, false},
      {L"vorelcfg://settings/a/b",
       {L"vorelcfg://settings/a/b", L"vorelcfg", L"settings", L"a", L"b", K::product_configuration},
       true},
      {L"voreldef://servers/a/b",
       {L"voreldef://servers/a/b", L"voreldef", L"servers", L"a", L"b", K::defaults},
       true},
      {L"registry://LocalMachine/a/b/c",
       {L"registry://LocalMachine/a/b/c", L"registry", L"LocalMachine", L"a/b", L"c", K::registry},
       true},
      {L"mem://m/s/k", {L"mem://m/s/k", L"mem", L"m", L"s", L"k", K::memory}, true},
      {L"rescfg://r/s",
       {L"rescfg://r/s", L"rescfg", L"r", L"s", L"", K::resource_configuration},
       true},
      {L"avdef://config/s/k",
       {L"avdef://config/s/k", L"avdef", L"config", L"s", L"k", K::defaults},
       true},
      // A trailing "/" leaves an empty key; an empty section drops its key.
      {L"avcfg://settings/Support/",
       {L"avcfg://settings/Support", L"avcfg", L"settings", L"Support", L"",
        K::product_configuration},
       true},
      {L"avcfg://settings//k",
       {L"avcfg://settings", L"avcfg", L"settings", L"", L"", K::product_configuration},
       true},
      {L"avcfg:///a/b", {L"avcfg://", L"avcfg", L"", L"", L"", K::product_configuration}, false},
      // Schemes compare exactly.
      {L"AVCFG://settings/a/b",
       {L"AVCFG://settings/a/b", L"AVCFG", L"settings", L"a", L"b", K::unknown},
       false},
      {L"ftp://h/a/b", {L"ftp://h/a/b", L"ftp", L"h", L"a", L"b", K::unknown}, false},
      // Only the first "://" separates the scheme.
      {L"a://b://c/d", {L"a://b://c/d", L"a", L"b:", L"/c", L"d", K::unknown}, false},
  };
  for (const Case& c : cases) {
    // Labels any failure with the UTF-8 form of the input.
    SCOPED_TRACE(to_utf8(c.text));
    const PropertyPath path(c.text);
    expect_parts(path, c.parsed);
    // Every invalid case fails with 4317, the code Validate raises.
    EXPECT_EQ(validation_error(path), c.valid ? std::nullopt : std::optional<int>(4317));
  }
}

TEST(PropertyPath, ComposeDropsAKeyWithoutSectionAndASectionWithoutStore) {
  PropertyPath path(L"avcfg://settings/a/b");
  // Empty section: the key is dropped and both views sit at the end of the text.
  path.Compose(L"avcfg", L"settings", L"", L"key");
  expect_parts(path, {L"avcfg://settings", L"avcfg", L"settings", L"", L"",
                      StoreKind::product_configuration});
  // Empty store: section and key are dropped; the kind stays as before because Compose never
  // touches it.
  path.Compose(L"avdef", L"", L"section", L"key");
  expect_parts(path, {L"avdef://", L"avdef", L"", L"", L"", StoreKind::product_configuration});
  // Parts of the path itself may be passed back in.
  PropertyPath self(L"mem://store/section/key");
  // Every argument views the current path_; passing them reversed checks that Compose reads them
  // before replacing the text.
  self.Compose(self.key(), self.section(), self.store(), self.scheme());
  expect_parts(
      self, {L"key://section/store/mem", L"key", L"section", L"store", L"mem", StoreKind::memory});
}

TEST(PropertyPath, PartsStayValidInCopiesAndMovedObjects) {
  // A short text lives inside the string object, a long one on the heap:
  // views into either must follow the object, never the one it came from.
  const std::wstring long_section(300, L's');
  const std::wstring texts[] = {L"mem://m/s/k", L"avcfg://settings/" + long_section + L"/key"};
  for (const std::wstring& text : texts) {
    // Heap-held and reset before the checks, so a view still pointing into the original would no
    // longer reach its text.
    auto original = std::make_unique<PropertyPath>(text);
    // Copied out before the original is moved from.
    const std::wstring section(original->section());
    PropertyPath copied(*original);
    PropertyPath assigned(L"rescfg://x");
    assigned = *original;
    PropertyPath moved(std::move(*original));
    PropertyPath move_assigned(L"rescfg://y");
    // Move assignment from a fresh temporary, since the original has already been moved.
    move_assigned = PropertyPath(text);
    original.reset();
    for (const PropertyPath* p : {&copied, &assigned, &moved, &move_assigned}) {
      EXPECT_EQ(p->path(), text);
      EXPECT_EQ(p->section(), section);
      // The store must start three characters, the separator, after the scheme inside this
      // object's own text.
      EXPECT_EQ(p->store().data(), p->path().data() + p->scheme().size() + 3);
      // The key view must end exactly at the end of this object's path_.
      EXPECT_EQ(p->key().data() + p->key().size(), p->path().data() + p->path().size());
    }
  }
}

TEST(PropertyPath, PredefinedStoresGiveTheirSchemeStoreAndKind) {
  struct Case {
    int store;
    const wchar_t* path;
    StoreKind kind;
  };
  // Enumerators 0 to 4 each give their kind's generic scheme and the store's own name.
  const Case cases[] = {
      {0, L"avcfg://settings/Common/WriteFullDumps", StoreKind::product_configuration},
      {1, L"avdef://servers/Common/WriteFullDumps", StoreKind::defaults},
      {2, L"avdef://config/Common/WriteFullDumps", StoreKind::defaults},
      {3, L"registry://LocalMachine/Common/WriteFullDumps", StoreKind::registry},
      {4, L"registry://CurrentUser/Common/WriteFullDumps", StoreKind::registry},
  };
  for (const Case& c : cases) {
    const PropertyPath path =
        MakePropertyPath(static_cast<PredefinedStore>(c.store), L"Common", L"WriteFullDumps");
    EXPECT_EQ(path.path(), c.path);
    EXPECT_EQ(path.section(), L"Common");
    EXPECT_EQ(path.key(), L"WriteFullDumps");
    EXPECT_EQ(path.kind(), c.kind);
    EXPECT_EQ(GetPredefinedStoreKind(static_cast<PredefinedStore>(c.store)), c.kind);
  }
  // none has a kind though MakePropertyPath cannot build a path for it.
  EXPECT_EQ(GetPredefinedStoreKind(PredefinedStore::none), StoreKind::resource_configuration);

  // Store 5 has a kind but no name; the others have neither.
  for (int store : {5, 6, -1}) {
    try {
      MakePropertyPath(static_cast<PredefinedStore>(store), L"Common", L"WriteFullDumps");
      // Reached only when nothing was thrown.
      ADD_FAILURE() << store;
    } catch (const exceptions::error& e) {
      EXPECT_EQ(e.code(), 50);
      EXPECT_STREQ(e.what(), "Unknown predefined store");
    }
  }
  // The kind lookup throws only outside the enumerators, so 5 is left out here.
  for (int store : {6, -1}) {
    EXPECT_THROW(GetPredefinedStoreKind(static_cast<PredefinedStore>(store)), exceptions::error);
  }
}

TEST(PropertyPath, NormalizeRewritesCompanySpecificFormsAndKeepsTheKind) {
  struct Case {
    const wchar_t* text;
    const wchar_t* normalized;
  };
  // The company store under the defaults kind keeps its name because the store rewrite needs
  // product_configuration; a store differing only in letter case and an unknown scheme are left
  // alone.
  const Case cases[] = {
      {L"avcfg://vorel5/Support/x", L"avcfg://settings/Support/x"},
      {L"vorelcfg://settings/a/b", L"avcfg://settings/a/b"},
      {L"vorelcfg://vorel5/a/b", L"avcfg://settings/a/b"},
      {L"voreldef://servers/a", L"avdef://servers/a"},
      {L"voreldef://vorel5/a", L"avdef://vorel5/a"},  // kind 2 keeps its store
      {L"avcfg://Vorel5/a/b", L"avcfg://Vorel5/a/b"},
      {L"registry://LocalMachine/a/b", L"registry://LocalMachine/a/b"},
      {L"unknown://vorel5/a/b", L"unknown://vorel5/a/b"},
  };
  for (const Case& c : cases) {
    PropertyPath path(c.text);
    // The kind must match after normalizing, since rewrites never reclassify.
    const StoreKind kind = path.kind();
    path.NormalizeCompanySpecific();
    EXPECT_EQ(path.path(), c.normalized);
    EXPECT_EQ(path.kind(), kind);
  }
  // The warning quotes the validated path, so an invalid one is refused.
  PropertyPath invalid(L"vorelcfg://");
  EXPECT_THROW(invalid.NormalizeCompanySpecific(), exceptions::property_error);
}

// The default logger replaced by one whose stream takes warnings.
class PropertyPathWarnings : public ::testing::Test {
 protected:
  // Members are built in declaration order, stream_ then logger_ then swap_, which puts logger_ in
  // place as the default logger.
  PropertyPathWarnings() : logger_(std::make_shared<log::Logger>()), swap_(logger_) {
    // A fixed stamp makes each output line predictable.
    logger_->SetEventStampForTesting(&testing::stamp_example);
    // Only warnings and above reach the memory stream.
    logger_->SetStream(stream_.file(), log::level::warning);
  }

  // Builds an expected line; the tag is padded with spaces to 11 characters, so "settings" gets
  // three and "whitelabel" one.
  static std::string line(std::string_view tag, std::string_view message) {
    std::string padded(tag);
    padded.resize(11, ' ');
    return "[2024-05-01 10:20:30.456] [warning] [" + padded + "] [ 1234: 5678] [000000:   0] " +
           std::string(message) + "\n";
  }

  testing::MemoryStream stream_;
  std::shared_ptr<log::Logger> logger_;
  testing::DefaultLoggerSwap swap_;
};

TEST_F(PropertyPathWarnings, UnknownSchemesAndCompanySpecificFormsAreLogged) {
  // Valid generic paths and a predefined path must produce no output.
  PropertyPath(L"avcfg://settings/a/b").NormalizeCompanySpecific();
  MakePropertyPath(PredefinedStore::local_machine, L"a", L"b");
  EXPECT_EQ(stream_.text(), "");

  // Temporaries: only the constructor's warning matters.
  PropertyPath(L"ftp://h/a/b");
  // A non-ASCII scheme checks that the wide scheme reaches the narrow log stream as the same
  // character the expected line holds.
  PropertyPath(L"sch\u00e9ma://h");
  // Both company-specific forms in one path: two warnings, the second quoting the text after the
  // store rewrite.
  PropertyPath company(L"vorelcfg://vorel5/Support/x");
  company.NormalizeCompanySpecific();
  EXPECT_EQ(company.path(), L"avcfg://settings/Support/x");
  EXPECT_EQ(stream_.text(),
            line("settings", "using unknown schema ftp") +
                line("settings", "using unknown schema sch\u00e9ma") +
                line("whitelabel",
                     "Attempted to use company-specific property path: "
                     "vorelcfg://vorel5/Support/x. Please update 'vorel5' to 'settings") +
                line("whitelabel",
                     "Attempted to use company-specific property schema: "
                     "vorelcfg://settings/Support/x. Please update it to avcfg://"));
}

}  // namespace
}  // namespace vrl::settings
