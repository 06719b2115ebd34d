/*
 * Checks the embedded catalogs. Each table language that has a catalog must translate every
 * English text while keeping its printf conversions, its brand words, its "&" mnemonics and its
 * line breaks. The texts of folder and package failures must be among those English texts.
 * Malformed or missing domains must not be served, and one catalog must serve whichever language
 * asks.
 */
#include "app/wizard/catalog_loader.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "app/wizard/languages.h"
#include "app/wizard/main_window_form.h"
#include "platform/error_messages.h"

namespace vrl {
namespace {

// The program's English texts: the keys every catalog translates.
const char* const kEnglishTexts[] = {
    "&Add",
    "&Automatically send to Vorel",
    "&Basic information",
    "&Cancel",
    "&Close",
    "&Finish",
    "&Full dumps",
    "&Generate",
    "&License",
    "&Log files",
    "&Minidumps",
    "&Next >",
    "&Remove",
    "&Take",
    "< &Back",
    "A copy of the support file is stored in this folder:",
    "About %s",
    "About the Caddiwex",
    "Add &files",
    "Add &screenshots",
    "Additional attachments:",
    "Attachments",
    "Vorel Caddiwex",
    "Cancel",
    "Cannot generate support file, error code: %d",
    "Confirm",
    "Copy file ID to clipboard",
    "Copy file name to clipboard",
    "Correct",
    "Details of your issue (optional)",
    "Do you want to make a new support file now?",
    "File",
    "File ID:",
    "Generating support file, please wait.",
    "Items to include",
    "Last file",
    "Name",
    "OK",
    "Operation aborted by user.",
    "Options...",
    "Please note we will collect and analyze the data necessary to solve the issue.",
    "Privacy Policy",
    "Required information entry is empty.",
    "Screenshot",
    "Screenshots",
    "See below the link to our",
    "See particular categories of data",
    "Select file",
    "Send file",
    "Settings",
    "Stopping, please wait.",
    "Support file was created",
    "Support file was uploaded",
    "Thank you for using the Vorel Caddiwex. Please provide us with 'File ID' so we can continue "
    "troubleshooting the issue.",
    "The email seems to be invalid - please confirm or correct.",
    "The support file is stored in this folder:",
    "The support file was kept and not sent, because no support-case service is configured.",
    "This tool allows you to generate and submit a file with information that helps the Vorel "
    "Support team to troubleshoot your issue.",
    "This tool helps solve common Vorel issues.",
    "Ticket number:",
    "To send it, attach the file to your message to support, or set the support-case service "
    "(\"SupportCaseService\" in section \"Services\" of %s) and make a new support file.",
    "Upload of support file failed",
    "Validation conflict",
    "Uploading support file, please wait.",
    "We will keep the data only for the time necessary to solve the issue.",
    "What next?",
    "Your e-mail (required):",
    "data_info",
    "to learn more.",
    "was generated on %s at %s",
    "Left out of the support file:",
    "Screenshot \"%s\": %s",
    "Attachment \"%s\": %s",
    "File \"%s\": %s",
    "the file does not exist",
    "the file is not a regular file",
    "the file may not be read",
    "there was no space left to save it",
    "an input/output error kept it from being saved",
    "the file size limit kept it from being saved",
    "the limit of open files kept it from being saved",
    "there was not enough memory to make it",
    "the limit of processes and threads kept it from being made",
    "an unexpected error kept it from being made",
    "Other files: the limit of open files may have kept some of them out; the log names each "
    "failure",
    "Other files: memory that ran short may have kept some of them out; the log names each "
    "failure",
    "Other files: the limit of processes and threads may have kept some of them out; the log "
    "names each failure",
    "Other files: an unexpected error may have kept some of them out; the log names each "
    "failure",
    "log files are switched off",
    "error code: %d",
    "The package \"%s\" is no longer the file this run made; nothing was sent.",
    "The package \"%s\" could not be read; nothing was sent.",
    "No support-case service is configured; nothing was sent.",
    "The support-case service in the settings file is not a host name with an optional port; "
    "nothing was sent.",
    "The settings file \"%s\" cannot be read; nothing was sent.",
    "The settings file \"%s\" is not read (%s); nothing was sent.",
    "The name of the support-case service could not be resolved.",
    "The name of the proxy server \"%s\" could not be resolved.",
    "No connection to the support-case service could be made.",
    "No connection to the proxy server \"%s\" could be made.",
    "The support-case service did not answer in time.",
    "The connection to the support-case service broke off.",
    "The support-case service did not accept the package.",
    "The support-case service refused the case's description; nothing was sent.",
    "No secure connection to the support-case service could be made: its certificate could not "
    "be verified, or the certificate file set as \"CaFile\" cannot be used.",
    "No secure connection to the support-case service could be set up: it did not answer as a "
    "TLS server.",
    "The proxy setting %s cannot be read: \"%s\".",
    "The proxy setting %s cannot be read: \"%s\". In a password, \"@\", \"#\", \"/\" and \"?\" "
    "are written as %%40, %%23, %%2F and %%3F.",
    "The proxy server \"%s\" asks for credentials (status 407).",
    "The proxy server \"%s\" refused the credentials it was given.",
    "The proxy server \"%s\" asks for credentials.",
    "The proxy server \"%s\" accepts none of the ways to log in that this program offers.",
    "The proxy server \"%s\" did not connect to the support-case service (status %d).",
    "The proxy server \"%s\" did not connect to the support-case service.",
    "The proxy server \"%s\" did not answer in time.",
    "No secure connection to the proxy server \"%s\" could be set up: it did not answer as a TLS "
    "server.",
    "The proxy server \"%s\" broke off the connection.",
    "No secure connection to the proxy server \"%s\" could be made: its certificate could not be "
    "verified.",
    "The name of the support-case service could not be resolved on this computer, which resolves "
    "it for the proxy server \"%s\".",
    "The support-case service failed (status %d); nothing was sent.",
    "The support file could not be sent, error code: %d",
    "Cannot make the work folder \"%s\": %s.",
    "Cannot write in the work folder \"%s\": %s.",
    "Cannot open the package's folder \"%s\": %s.",
    "The package '%s' is no longer the file this run made; nothing was sent",
    "The package's folder '%s' does not exist",
    "The package's folder cannot be used: %s",
    "Unable to use the package's folder '%s': %s",
    "The package '%s' exists",
    "The package '%s' cannot be created in the folder \"%s\": %s.",
    "The package '%s' cannot be locked in the folder \"%s\": %s.",
    "The package '%s' cannot be written in the folder \"%s\": %s.",
    "Every name drawn for the package '%s' was taken",
    "Cannot make the run's folder in \"%s\": %s.",
    "The run's folder cannot be reached through /proc/self/fd in '%s': %s",
    "The package's folder \"%s\" cannot be reached through /proc/self/fd: %s.",
    "Unable to use the temporary folder '%s': %s",
    "The temporary folder '%s' is not private",
    "The run's folder cannot be private in '%s'",
    "The run's folder cannot be private in '%s': %s",
    "No private folder for the run: the package's folder '%s' cannot hold one, and the temporary "
    "folder cannot be used: %s",
    "Permission denied",
    "Operation not permitted",
    "Read-only file system",
    "No space left on device",
    "Disk quota exceeded",
    "No such file or directory",
    "Not a directory",
    "Input/output error",
    "No locks available",
    "Too many levels of symbolic links",
    "File exists",
    "Too many open files",
    "Too many open files in system",
    "File name too long",
    "Operation not supported",
    "Stale file handle"};

// The search resumes one character past each hit, so overlapping matches count: "&&" in "&&&"
// gives 2, and "&" in "&Add" gives 1.
std::size_t Count(const wxString& text, const wxString& word) {
  std::size_t n = 0;
  for (std::size_t at = text.find(word); at != wxString::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// The printf conversions of a text, in order ("%d", "%s", ...).
std::vector<std::string> Conversions(const wxString& text) {
  // Works on UTF-8 bytes, where the flags, digits and conversion letters are single ASCII bytes.
  const std::string utf8 = text.utf8_string();
  std::vector<std::string> found;
  for (std::size_t at = utf8.find('%'); at != std::string::npos; at = utf8.find('%', at)) {
    // Skips flags, width and precision to the conversion's letter: "%-5.2f" gives "%-5.2f", and
    // "%%" gives "%%" because the second '%' is not skipped. The search then resumes after that
    // character.
    const std::size_t end = utf8.find_first_not_of("-+ #0123456789.", at + 1);
    // When nothing follows the '%' and its flags, the rest of the text is taken and the loop
    // stops.
    found.push_back(utf8.substr(at, end == std::string::npos ? end : end - at + 1));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

TEST(CatalogLoaderTest, EveryEmbeddedCatalogTranslatesEveryTextKeepingConversionsAndBrandWords) {
  for (const LanguageEntry& entry : GetLanguageTable()) {
    // Entries with catalog 0 are skipped, since "#0" names no resource.
    if (entry.catalog == 0) continue;
    const wxString language = wxLocale::GetLanguageCanonicalName(entry.language);
    SCOPED_TRACE(language.utf8_string());
    // For example, catalog 108 gives the domain "#108".
    const wxString domain = wxString::Format("#%u", unsigned{entry.catalog});
    wxTranslations translations;
    translations.SetLanguage(language);
    translations.SetLoader(new EmbeddedCatalogLoader);
    ASSERT_TRUE(translations.AddCatalog(domain, static_cast<wxLanguage>(entry.language)));
    ASSERT_TRUE(translations.IsLoaded(domain));
    // The resource number of the table holds that language's catalog.
    EXPECT_TRUE(language.StartsWith(translations.GetHeaderValue("Language", domain)));
    for (const char* key : kEnglishTexts) {
      SCOPED_TRACE(key);
      const wxString* translated = translations.GetTranslatedString(key, domain);
      ASSERT_NE(translated, nullptr);
      ASSERT_FALSE(translated->empty());
      // "data_info" stands for the whole English category list.
      const wxString english = wxString(key) == "data_info" ? Ui::kCategoryList : wxString(key);
      // The conversions must match in kind and in order, so a translated "%s at %s" keeps both
      // "%s" and their order.
      EXPECT_EQ(Conversions(*translated), Conversions(english));
      EXPECT_EQ(Count(*translated, "Vorel"), Count(english, "Vorel"));
      EXPECT_EQ(Count(*translated, "Caddiwex"), Count(english, "Caddiwex"));
      // Equal counts of "&" keep the mnemonics, and equal counts of "\n" keep the line breaks.
      EXPECT_EQ(Count(*translated, "&"), Count(english, "&"));
      EXPECT_EQ(Count(*translated, "\n"), Count(english, "\n"));
    }
  }
}

// What a failed generation says of the folder or the package it could not
// make, which the wizard shows in its language, is among the texts above.
TEST(CatalogLoaderTest, EveryTextOfAFolderOrPackageFailureIsTranslated) {
  // A set gives each English text once, so count is 1 exactly when a failure text is listed.
  const std::set<std::string> listed(std::begin(kEnglishTexts), std::end(kEnglishTexts));
  for (const char* english : platform::path_failure_texts())
    EXPECT_EQ(listed.count(english), 1u) << english;
}

TEST(CatalogLoaderTest, OnlyEmbeddedCatalogDomainsAreServed) {
  EmbeddedCatalogLoader loader;
  for (const char* domain :
       {"wxstd", "", "#", "#0", "#abc", "#108x", "# 108", "#65536", "#1080000", "#999", "#200"}) {
    SCOPED_TRACE(domain);
    EXPECT_EQ(loader.LoadCatalog(domain, "de_DE"), nullptr);
    EXPECT_TRUE(loader.GetAvailableTranslations(domain).empty());
  }
}

TEST(CatalogLoaderTest, CatalogServesWhicheverLanguageAsks) {
  for (const char* language : {"de_DE", "de", "fr_FR", "en_US"}) {
    SCOPED_TRACE(language);
    wxTranslations translations;
    translations.SetLanguage(language);
    translations.SetLoader(new EmbeddedCatalogLoader);
    // The catalog is added under Czech, yet every requested language, English included, gets the
    // same German text. This shows that both the language asked for and the language passed are
    // ignored.
    ASSERT_TRUE(translations.AddCatalog("#108", wxLANGUAGE_CZECH));
    const wxString* added = translations.GetTranslatedString("&Add", "#108");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(*added, wxString::FromUTF8("&Hinzufügen"));
  }
  // The list names languages other than the catalog's own, because any table language is offered
  // once the catalog exists.
  const wxArrayString available = EmbeddedCatalogLoader().GetAvailableTranslations("#108");
  EXPECT_NE(available.Index("de_DE"), wxNOT_FOUND);
  EXPECT_NE(available.Index("es_ES"), wxNOT_FOUND);
}

}  // namespace
}  // namespace vrl
