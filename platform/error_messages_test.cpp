/*
 * Checks path_failure_text from three sides: the exact English sentence each failure kind yields
 * with its path, name and reason; which English texts a translator is asked for and where its
 * answers land; and that the reason for each errno value from 1 to 139 reads as the system's
 * English description, with a set of common values worded from the function's own table. Every
 * check compares whole strings, so any change of wording must change these expected texts too.
 */
#include "platform/error_messages.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

namespace vrl::platform {
namespace {

using sentence = path_failure::sentence;

// Expected texts are exact: some sentences end with a period and some do not, and a sentence
// without a reason takes no errno even when one is given.
TEST(PathFailureText, EachSentenceNamesWhatFailedWhereAndWhyInEnglish) {
  struct Case {
    path_failure failure;
    const char* text;
  };
  const Case cases[] = {
      {{sentence::make_work_folder, "/home/u/.local/share/VorelSupport", {}, EACCES},
       "Cannot make the work folder \"/home/u/.local/share/VorelSupport\": Permission denied."},
      {{sentence::write_work_folder, "/home/u/.local/share/VorelSupport", {}, EROFS},
       "Cannot write in the work folder \"/home/u/.local/share/VorelSupport\": Read-only file "
       "system."},
      {{sentence::open_package_folder, "/media/stick", {}, EACCES},
       "Cannot open the package's folder \"/media/stick\": Permission denied."},
      {{sentence::package_replaced, "/home/u/p.zip", {}, 0},
       "The package '/home/u/p.zip' is no longer the file this run made; nothing was sent"},
      {{sentence::create_package, "/media/stick", "20240314_0905_K7Q2Z_1.zip", EROFS},
       "The package '20240314_0905_K7Q2Z_1.zip' cannot be created in the folder \"/media/stick\": "
       "Read-only file system."},
      {{sentence::lock_package, "/mnt/nfs", "p.zip", ENOLCK},
       "The package 'p.zip' cannot be locked in the folder \"/mnt/nfs\": No locks available."},
      {{sentence::write_package, "/media/stick", "p.zip", ENOSPC},
       "The package 'p.zip' cannot be written in the folder \"/media/stick\": No space left on "
       "device."},
      {{sentence::package_names_taken, "/mnt/nfs", "p.zip", EEXIST},
       "Every name drawn for the package 'p.zip' was taken"},
      {{sentence::package_folder_unusable, {}, {}, EMFILE},
       "The package's folder cannot be used: Too many open files"},
      {{sentence::no_private_folder, "/media/stick", {}, ENOSPC},
       "No private folder for the run: the package's folder '/media/stick' cannot hold one, and "
       "the temporary folder cannot be used: No space left on device"},
      {{sentence::temporary_not_private, "/tmp/caddiwex-0", {}, 0},
       "The temporary folder '/tmp/caddiwex-0' is not private"},
      // The path as it is: an "&", a "%s" and a line of its own are no
      // conversion, and a byte that is not UTF-8 shows as U+FFFD.
      {{sentence::make_run_folder, "/home/ann/Sales & R&D/%s 100%\n\xff", {}, EDQUOT},
       "Cannot make the run's folder in \"/home/ann/Sales & R&D/%s 100%\n\xef\xbf\xbd\": Disk "
       "quota exceeded."},
      // Reasons without a text of our own are the system's.
      {{sentence::use_temporary_folder, "/tmp", {}, EBADF},
       "Unable to use the temporary folder '/tmp': Bad file descriptor"},
      {{sentence::use_package_folder, "/x", {}, 4000},
       "Unable to use the package's folder '/x': error 4000"},
  };
  for (const Case& c : cases) {
    // The expected text names the failing case in the test's output.
    SCOPED_TRACE(c.text);
    // No translator is passed, so the sentence comes out in English.
    EXPECT_EQ(path_failure_text(c.failure), c.text);
  }
}

// Every sentence, as a translator sees it: each English text it asks for
// is one path_failure_texts() lists, and its values fill every "%s".
TEST(PathFailureText, TranslatesFrameAndReasonButNeverThePath) {
  const std::vector<const char*> listed = path_failure_texts();
  // The listed texts are compared by content in a set, not by pointer, since the translator
  // receives pointers that need not be the listed ones.
  const std::set<std::string> known(listed.begin(), listed.end());
  // The bound is the last enumerator, so a sentence added after no_private_folder goes unchecked
  // until this bound moves.
  for (int i = 0; i <= static_cast<int>(sentence::no_private_folder); ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> asked;
    // Wrapping each answer in angle brackets shows in the result which pieces went through the
    // translator.
    const auto translate = [&](const char* english) {
      asked.push_back(english);
      return "<" + std::string(english) + ">";
    };
    // Each sentence gets a path, a name and EACCES, whether or not its frame uses them.
    const path_failure failure{static_cast<sentence>(i), "/p", "n.zip", EACCES};
    const std::string text = path_failure_text(failure, translate);
    ASSERT_FALSE(asked.empty());
    for (const std::string& english : asked) EXPECT_EQ(known.count(english), 1u) << english;
    // The result opens with '<' only when the frame itself was translated, not when the path comes
    // first on its own.
    EXPECT_EQ(text.front(), '<') << text;
    // The path "/p" holds no '%', so any '%' left comes from a frame whose "%s" went unfilled.
    EXPECT_EQ(text.find('%'), std::string::npos) << "a \"%s\" left unfilled: " << text;
    // The first text asked is the frame; a frame with ": %s" carries a reason, and only then must
    // the translated EACCES text appear.
    const bool hasReason = asked.front().find(": %s") != std::string::npos;
    EXPECT_EQ(text.find("<Permission denied>") != std::string::npos, hasReason) << text;
  }
  // The path, with "&", "%d" and non-ASCII bytes, comes out unchanged, so it is neither translated
  // nor read as a format.
  EXPECT_EQ(path_failure_text({sentence::make_work_folder, "/home/\xd0\x90&%d", {}, EROFS},
                              [](const char* english) {
                                // Every text except the reason gets the same frame, whose two "%s"
                                // take the path and then the reason.
                                return std::string(english) == "Read-only file system"
                                           ? "schreibgeschützt"
                                           : "Kann \"%s\" nicht anlegen: %s!";
                              }),
            "Kann \"/home/\xd0\x90&%d\" nicht anlegen: schreibgeschützt!");
  // A reason of the system's own stays as the system says it.
  EXPECT_EQ(path_failure_text({sentence::use_temporary_folder, "/tmp", {}, EBADF},
                              [](const char* english) { return "(" + std::string(english) + ")"; }),
            "(Unable to use the temporary folder '/tmp': Bad file descriptor)");
}

// The reasons of our own say what the system says, in English; the values
// a user meets where a folder or the package cannot be made are among them.
TEST(PathFailureText, TheReasonIsTheSystemsOwnTextTranslatedForTheCommonValues) {
  std::set<int> translated;
  for (int error = 1; error < 140; ++error) {
    SCOPED_TRACE(error);
    bool asked = false;
    const std::string text = path_failure_text(
        {sentence::package_folder_unusable, {}, {}, error}, [&](const char* english) {
          // All frames hold "%s", so a text without one is a reason; asked marks the values that
          // have a text of the function's own.
          if (std::string(english).find("%s") == std::string::npos) asked = true;
          return std::string(english);
        });
    // glibc's strerrordesc_np answers null for a value it has no text for, and the result must
    // then read "error <n>".
    const char* system = ::strerrordesc_np(error);
    // The translator answers each text unchanged, so the own table's texts must match the system's
    // English word for word.
    EXPECT_EQ(text,
              "The package's folder cannot be used: " +
                  (system != nullptr ? std::string(system) : "error " + std::to_string(error)));
    if (asked) translated.insert(error);
  }
  // Each of these values must be worded from the own table, so that a translator can reach it.
  for (const int common : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, ENOENT, ENOTDIR, EIO, ENOLCK,
                           ELOOP, EEXIST, EMFILE, ENFILE, ENAMETOOLONG, EOPNOTSUPP, ESTALE})
    EXPECT_EQ(translated.count(common), 1u) << ::strerrordesc_np(common);
}

}  // namespace
}  // namespace vrl::platform
