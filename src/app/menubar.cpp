/*
 * Opens the app's windows, fills and handles the tray menu, and answers the matching commands from
 * pages. Tray items, tray clicks and commands meet in the same openers, which go through
 * open_window: on the UI thread it brings an existing window forward or builds one from
 * window_spec. Texts come from constant tables indexed by language, with German as the fallback.
 * Two slots carry data to a window that opens later, the quick-note type and the context topic, so
 * each is filled before its window is opened.
 */
#include "app/menubar.h"

#include <array>
#include <system_error>
#include <thread>

#include "app/lib.h"
#include "app/state.h"
#include "settings/settings.h"

namespace parloom::menubar {
namespace {

using core::MenuEntry;

// A text in the five languages, in the order of `languages`.
using Texts = std::array<std::string_view, 5>;
// The position is the key: each Texts value must list its entries in this order. A Texts
// initializer with fewer than five entries still compiles and leaves the rest as empty views, so a
// new language needs both array sizes and every table changed together.
constexpr std::array<std::string_view, 5> languages = {"de", "en", "fr", "it", "es"};

// Looks the code up by exact match and uses its position in the text table: "it" is at index 3, so
// quicknote_title gives "Nota rapida". "IT" or "pt" match nothing and get the first entry, German.
std::string_view in_language(const Texts& texts, std::string_view lang) {
  for (std::size_t i = 0; i < languages.size(); ++i) {
    if (languages[i] == lang) return texts[i];
  }
  return texts[0];
}

constexpr Texts quicknote_title = {"Schnellnotiz", "Quick note", "Note rapide", "Nota rapida",
                                   "Nota rápida"};
constexpr Texts meeting_title = {"Termin begleiten", "Meeting companion", "Assistant de réunion",
                                 "Assistente riunione", "Asistente de reunión"};
constexpr Texts context_title = {"Kontext-Chip", "Context chip", "Puce de contexte",
                                 "Chip di contesto", "Chip de contexto"};

constexpr Texts page_ended_message = {
    "Diese Seite lässt sich gerade nicht anzeigen: ihr Darstellungsprozess endet immer wieder.",
    "This page cannot be shown right now: its render process keeps ending.",
    "Cette page ne peut pas être affichée pour l'instant : son processus de rendu s'arrête sans cesse.",
    "Questa pagina non può essere mostrata ora: il suo processo di rendering continua a terminare.",
    "Esta página no se puede mostrar ahora: su proceso de renderizado termina una y otra vez."};
constexpr Texts page_ended_load_again = {"Erneut laden", "Load again", "Recharger", "Ricarica",
                                         "Volver a cargar"};

// Must name the same windows whose titles window_spec takes from a language table. A window
// missing here would be built with its German title whatever the setting says.
bool has_language_title(std::string_view window) {
  return window == core::label::quicknote || window == core::label::meeting || window == core::label::context;
}

// Finds the window and brings it forward, or builds it; on the UI thread.
void open_window(core::AppHandle& app, std::string_view window, bool unminimize, bool focus_new) {
  // The closure may run after the caller has returned, and it holds a view of the label and a
  // reference to the app, not copies. Both must outlive the queued call, so pass label constants,
  // not a temporary string. Checking for the window and building it happen in the same closure, so
  // two quick requests do not both find it missing.
  app.on_ui([&app, window, unminimize, focus_new] {
    if (app.window_exists(window)) {
      app.show_window(window);
      if (unminimize) app.unminimize_window(window);
      app.focus_window(window);
      return;
    }
    // The language is read only when a window with a translated title is about to be built; "main"
    // and "overlay" skip reading the settings. A window that already exists took the branch above
    // and is shown without a new title.
    const auto described = window_spec(window, has_language_title(window) ? ui_lang() : "de");
    // An unknown label has no specification, so the request ends without a window and without an
    // error.
    if (!described) return;
    app.build_window(*described);
    // Only a newly built window depends on this flag; an existing one is focused in every case.
    if (focus_new) app.focus_window(window);
  });
}

// The id ties a label to its action: tray_menu asks for it, the menu entry carries it, and
// on_tray_menu compares it. Changing one means changing it in all three places.
struct TrayItem {
  std::string_view id;
  Texts label;
};

constexpr std::array<TrayItem, 6> tray_items = {{
    {"quicknote",
     {"Schnellnotiz (⌥N)", "Quick note (⌥N)", "Note rapide (⌥N)", "Nota rapida (⌥N)",
      "Nota rápida (⌥N)"}},
    {"screenshot",
     {"Bildschirmausschnitt …", "Capture region …", "Capture d'écran …", "Cattura schermo …",
      "Captura de pantalla …"}},
    {"meeting",
     {"Termin begleiten … (⌥T)", "Meeting companion … (⌥T)", "Assistant de réunion … (⌥T)",
      "Assistente riunione … (⌥T)", "Asistente de reunión … (⌥T)"}},
    // Always the default combination, whatever the shortcut setting holds.
    {"context_chip",
     {"Kontext-Chip (⌃⌥C)", "Context chip (⌃⌥C)", "Puce de contexte (⌃⌥C)",
      "Chip di contesto (⌃⌥C)", "Chip de contexto (⌃⌥C)"}},
    {"open",
     {"Fenster öffnen", "Open window", "Ouvrir la fenêtre", "Apri finestra", "Abrir ventana"}},
    {"quit",
     {"Parloom beenden", "Quit Parloom", "Quitter Parloom", "Esci da Parloom",
      "Salir de Parloom"}},
}};

// An id missing from the table yields a separator instead of an error, so a misspelt id in
// tray_menu shows up as a line where the item should be.
MenuEntry tray_entry(std::string_view id, std::string_view lang) {
  for (const auto& item : tray_items) {
    if (item.id == id) return MenuEntry::item(std::string(id), std::string(in_language(item.label, lang)));
  }
  return MenuEntry::separator();
}

}  // namespace

// Returns the setting only if it equals one of the listed codes, so the result can always be found
// by in_language. For example "fr" stays "fr", while "fr-CH" or an empty setting becomes "de".
std::string ui_lang() {
  const std::string language = settings::load_without_probe().language;
  for (std::string_view code : languages) {
    if (code != "de" && language == code) return language;
  }
  return "de";
}

// Both views point into the constant tables, so the result stays valid after `lang` is gone.
PageEndedText page_ended_text(std::string_view lang) {
  return {.message = in_language(page_ended_message, lang), .load_again = in_language(page_ended_load_again, lang)};
}

std::optional<core::WindowSpec> window_spec(std::string_view window, std::string_view lang) {
  using core::WindowFrame;
  // The main window is described elsewhere, and `lang` has no effect on it.
  if (window == core::label::main) return lib::main_window_config();
  if (window == core::label::quicknote) {
    return core::WindowSpec{.label = core::label::quicknote, .page = "quicknote",
                            .title = in_language(quicknote_title, lang), .width = 440, .height = 320,
                            .min_width = 320, .min_height = 220, .frame = WindowFrame::standard,
                            .always_on_top = true, .centred = true};
  }
  if (window == core::label::meeting) {
    return core::WindowSpec{.label = core::label::meeting, .page = "meeting",
                            .title = in_language(meeting_title, lang), .width = 560, .height = 720,
                            .min_width = 420, .min_height = 480,
                            .frame = WindowFrame::overlay_title_bar, .always_on_top = false,
                            .centred = true};
  }
  if (window == core::label::overlay) {
    return core::WindowSpec{.label = core::label::overlay, .page = "overlay", .title = "Parloom",
                            .width = 680, .height = 480, .min_width = 480, .min_height = 300,
                            .frame = WindowFrame::none, .always_on_top = true, .centred = true};
  }
  if (window == core::label::context) {
    // No page file of its own: the page server falls back to the root page, which routes it.
    return core::WindowSpec{.label = core::label::context, .page = "context",
                            .title = in_language(context_title, lang), .width = 560, .height = 540,
                            .frame = WindowFrame::none, .always_on_top = true, .centred = true};
  }
  return std::nullopt;
}

// The two flags are unminimize, then focus_new: only the main window is also focused when it has
// just been built.
void show_or_create_main(core::AppHandle& app) { open_window(app, core::label::main, true, true); }
void open_quicknote(core::AppHandle& app) { open_window(app, core::label::quicknote, false, false); }
void open_meeting(core::AppHandle& app) { open_window(app, core::label::meeting, true, false); }
void open_overlay(core::AppHandle& app) { open_window(app, core::label::overlay, false, false); }
void open_context(core::AppHandle& app) { open_window(app, core::label::context, false, false); }

// The shared pointer moves into the detached thread and keeps the slot alive until the capture is
// done. The app is held by reference and must outlive the thread.
void open_context_window(core::AppHandle& app, std::shared_ptr<context::ContextTopicSlot> topic) {
  try {
    std::thread([&app, topic = std::move(topic)] {
      // Capturing comes before opening, so the chip is not requested until capture_topic has
      // returned. However long that takes, the caller and the UI thread do not wait.
      context::capture_topic(*topic);
      app.run_on_ui([&app] { open_context(app); });
    }).detach();
  } catch (const std::system_error&) {
    // Without a thread there is no topic; the chip is not opened.
  }
}

void open_quicknote_window(core::AppHandle& app, QuicknoteTypeSlot& slot,
                           std::optional<std::string> initial_type) {
  // Stored before the window is opened, so a page that starts at once can already take it. Without
  // a type the slot is left alone, and one stored earlier and not yet taken remains.
  if (initial_type) slot.replace(std::move(initial_type));
  open_quicknote(app);
}

// Taking empties the slot, so a type serves one page: after "x" was stored, the first call returns
// "x" and the next returns "".
std::string quicknote_take_type(QuicknoteTypeSlot& slot) { return slot.take().value_or(""); }

// With the chip enabled the menu has seven entries including the separator, otherwise six; the
// order of the calls is the order on screen.
std::vector<MenuEntry> tray_menu(std::string_view lang, bool context_chip_enabled) {
  std::vector<MenuEntry> menu;
  for (std::string_view id : {"quicknote", "screenshot", "meeting"}) menu.push_back(tray_entry(id, lang));
  if (context_chip_enabled) menu.push_back(tray_entry("context_chip", lang));
  menu.push_back(tray_entry("open", lang));
  menu.push_back(MenuEntry::separator());
  menu.push_back(tray_entry("quit", lang));
  return menu;
}

std::expected<void, std::string> build_tray(core::ipc::Context context) {
  // Language and chip setting are read here once and baked into the menu entries, so a later
  // change of either does not alter the menu built here.
  const std::string lang = ui_lang();
  const bool chip = settings::load_without_probe().context_chip_enabled;
  core::TrayIcon tray{
      .id = "main",
      .tooltip = "Parloom",
      .use_app_icon = true,
      .menu_on_left_click = false,
      .menu = tray_menu(lang, chip),
      .on_menu = [context](std::string_view id) { on_tray_menu(context, id); },
      .on_click = [&app = context.app](core::MouseButton button, core::ButtonState state) {
        on_tray_click(app, button, state);
      }};
  // A failure goes back to the caller, and setup then stops before it registers hotkeys or starts
  // services.
  return context.app.set_tray(std::move(tray));
}

// Ids come from tray_items; one that matches no branch is ignored.
void on_tray_menu(core::ipc::Context context, std::string_view id) {
  core::AppHandle& app = context.app;
  if (id == "quicknote") {
    // Opens the window directly, so a note type waiting in the slot is neither set nor cleared.
    open_quicknote(app);
  } else if (id == "screenshot") {
    capture_screenshot(context);
  } else if (id == "meeting") {
    open_meeting(app);
  } else if (id == "context_chip") {
    open_context_window(app, context.state.context_topic);
  } else if (id == "open") {
    show_or_create_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_tray_click(core::AppHandle& app, core::MouseButton button, core::ButtonState state) {
  // A click reports both press and release; acting on the release alone opens the window once per
  // click.
  if (button == core::MouseButton::left && state == core::ButtonState::released) {
    show_or_create_main(app);
  }
}

// The window commands answer null as soon as the opener returns, which does not mean that the
// window exists yet.
std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  return {
      {"show_main_window", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         show_or_create_main(c.app);
         return nullptr;
       }},
      {"open_meeting_window", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         open_meeting(c.app);
         return nullptr;
       }},
      {"open_quicknote_window", Mode::sync, false,
       [](const Args& args, Context& c) -> Answer {
         auto initial_type = args.optional<std::string>("initialType");
         open_quicknote_window(c.app, *c.state.quicknote_type, std::move(initial_type));
         return nullptr;
       }},
      {"quicknote_take_type", Mode::sync, false,
       [](const Args&, Context& c) -> Answer { return quicknote_take_type(*c.state.quicknote_type); }},
      {"open_context_window", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         open_context_window(c.app, c.state.context_topic);
         return nullptr;
       }},
      // Waits for the engine, so it is answered from a worker.
      {"quick_note", Mode::sync, true,
       [](const Args& args, Context& c) {
         const auto text = args.required<std::string>("text");
         const auto note_type = args.optional<std::string>("noteType");
         const auto profile = args.optional<std::string>("profile");
         // Turns either outcome of quick_note, the engine's answer or the error text, into the
         // command's answer.
         return core::ipc::answer_from(quick_note(c.app, text, note_type, profile));
       }},
      {"capture_screenshot_cmd", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         capture_screenshot(c);
         return nullptr;
       }},
      {"quit_app", Mode::sync, false,
       [](const Args&, Context& c) -> Answer {
         c.app.exit(0);
         return nullptr;
       }},
  };
}

}  // namespace parloom::menubar
