/*
 * Checks the keep-awake command and the text of the login items for both kinds of desktop. The
 * functions under test return an argument list or a string, so the cases compare values and need
 * no running helper or installed item.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.hpp"

namespace {

TEST(KeepAwake, CommandEndsWithTheProcess) {
  // The process id is just a number here, since the command is built and not run. It has to turn
  // up among the arguments, as that ties the helper to the process.
  const auto cmd = zirozuru_platform::keep_awake_command(4242);
  ASSERT_FALSE(cmd.empty());
  EXPECT_EQ(cmd[0].front(), '/');  // an absolute program path, never looked up in PATH
#if defined(ZZ_PLATFORM_MAC)
  EXPECT_EQ(cmd, (std::vector<std::string>{"/usr/bin/caffeinate", "-i", "-w", "4242"}));
#else
  // Only the program and the --pid argument are fixed here, so the other arguments may change
  // without breaking the test.
  EXPECT_EQ(cmd[0], "/usr/bin/systemd-inhibit");
  EXPECT_NE(std::find(cmd.begin(), cmd.end(), "--pid=4242"), cmd.end());
#endif
}

TEST(LoginItem, PlistEscapesMarkupButNotQuotes) {
  // The input counts as raw text, so an "&amp;" in it is escaped again and becomes "&amp;amp;".
  // Quotes need no escape in the text of an element.
  EXPECT_EQ(zirozuru_platform::xml_escape("a&amp;<b>\"'"), "a&amp;amp;&lt;b&gt;\"'");
  const std::string doc = zirozuru_platform::login_item_plist(
      "com.zirozuru.app", "/Apps/R&D \"x\"/Zirozuru.app/Contents/MacOS/zirozuru");
  EXPECT_EQ(
      doc,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "    <key>Label</key>\n"
      "    <string>com.zirozuru.app</string>\n"
      "    <key>ProgramArguments</key>\n"
      "    <array>\n"
      "        <string>/Apps/R&amp;D \"x\"/Zirozuru.app/Contents/MacOS/zirozuru</string>\n"
      "        <string>--background</string>\n"
      "    </array>\n"
      "    <key>RunAtLoad</key>\n"
      "    <true/>\n"
      "    <key>ProcessType</key>\n"
      "    <string>Interactive</string>\n"
      "</dict>\n"
      "</plist>\n");
}

TEST(LoginItem, AutostartEntryQuotesTheProgram) {
  EXPECT_EQ(zirozuru_platform::autostart_entry("Zirozuru", "/opt/zz/zirozuru"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Zirozuru\n"
            "Exec=\"/opt/zz/zirozuru\" --background\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // Two layers of escaping meet in Exec. Inside the quotes a dollar sign, backtick, quote or
  // backslash gets a backslash, and then the entry's string rules double every backslash: "$" ends
  // up behind two of them, and one backslash becomes four. A percent sign is doubled because a
  // single one starts a field code.
  const std::string odd =
      zirozuru_platform::autostart_entry("Zirozuru", "/o p/$HOME/`x`/\"q\"/a\\b/100%");
  EXPECT_NE(
      odd.find("Exec=\"/o p/\\\\$HOME/\\\\`x\\\\`/\\\\\"q\\\\\"/a\\\\\\\\b/100%%\" --background\n"),
      std::string::npos)
      << odd;
}

}  // namespace
