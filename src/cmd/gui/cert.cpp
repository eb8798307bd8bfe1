#include "cmd/gui/cert.hpp"

#include <cstdio>

#include "cmd/mod.hpp"

namespace vorbix::cmd::gui::cert {

std::string save(const std::string& folder, const std::vector<std::string>& process_argv) {
  // The options a typed `vorbix cert` gets (HOST from VORBIX_HOST or the
  // default), with the chosen folder as the output folder. Options the
  // window was started with do not count here.
  Arguments args = Arguments::parse({"vorbix", "cert"});
  args.output_folder = folder;
  args.argv = process_argv;
  std::string text;
  try {
    text = args.run();
  } catch (const std::exception& e) {
    text = components::error_text("Fout bij het maken van certificaat: ", e);
  }
  // The command's progress lines are there before the box is.
  std::fflush(stdout);
  return text;
}

Tab build(const components::Dialogs& dialogs, const std::vector<std::string>& process_argv) {
  Tab tab;
  tab.grid = components::create_tab("Certificaten\t\t");
  tab.caption = new Fl_Box(0, 0, 0, 0, "Nieuw certificaat:");
  tab.grid->widget(tab.caption, 0, 0);
  tab.save = new Bound<Fl_Button>(0, 0, 0, 0, "Opslaan");
  tab.grid->widget(tab.save, 0, 1);

  tab.save->on([dialogs, process_argv] {
    const auto folder = components::choose_folder(dialogs);
    if (!folder) return;
    // Generating the key pair takes a moment; the window waits for it.
    dialogs.message(save(*folder, process_argv));
  });
  tab.grid->end();
  return tab;
}

void draw(const std::vector<std::string>& process_argv) {
  build(components::system_dialogs(), process_argv);
}

}  // namespace vorbix::cmd::gui::cert
