/*
 * Installs, checks and removes the macOS entries that hand files, selected text and printed PDFs
 * to the application: two Automator workflow bundles in the user's Services folder and a symbolic
 * link in PDF Services. A workflow is written from property-list trees built here, with the
 * executable's path inside its shell script, and is then switched on by exporting, editing and
 * importing the pbs preferences. Status checks compare what is on disk with the running
 * executable, so after a move an entry shows as installed but not current. Tree nodes belong to
 * the parent they are put into, and write_plist frees the finished root.
 */
#include "integrations/quickaction.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <plist/plist.h>
#include <uuid/uuid.h>

#include "capture/inbox.h"
#include "core/files.h"
#include "core/plist_read.h"
#include "core/process.h"
#include "core/time_limits.h"
#include "core/tool_paths.h"
#include "core/utf8.h"
#include "settings/paths.h"
#include "settings/settings.h"

namespace parloom::quickaction {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies to each outside program by itself; one change of the pbs preferences runs three of them
// in turn.
constexpr auto tool_limit = core::limits::short_run;

using Plist = core::plist_read::Plist;

fs::path home() { return fs::path(core::utf8::is_valid(paths::home()) ? paths::home() : std::string()); }

// The copy into a std::string supplies the closing zero that the C function needs and a
// string_view need not have. The node keeps its own copy of the text.
plist_t str(std::string_view text) { return plist_new_string(std::string(text).c_str()); }
plist_t boolean(bool value) { return plist_new_bool(value ? 1 : 0); }
plist_t integer(std::uint64_t value) { return plist_new_uint(value); }

// Appending hands each item to the array; the array itself belongs to the caller until it is put
// into a parent.
plist_t strings(std::initializer_list<std::string_view> items) {
  plist_t array = plist_new_array();
  for (const auto item : items) plist_array_append_item(array, str(item));
  return array;
}

plist_t empty_dict() { return plist_new_dict(); }

std::string fresh_uuid() {
  uuid_t id;
  uuid_generate_random(id);
  // The text form has 36 characters, plus the closing zero.
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

// The flag settles several things that must agree: the types announced in Info.plist, the input
// method and input type in the document, and which of the two scripts is used.
struct Workflow {
  std::string_view menu_title;
  bool takes_files;  // the quick action: files as arguments; the text service: text on stdin
};

constexpr Workflow quick_action{"Parloom", true};
constexpr Workflow text_service{"An Parloom senden", false};

plist_t info_plist(const Workflow& workflow) {
  // The types and the key they are stored under further down hang on the same flag: files go under
  // NSSendFileTypes, text under NSSendTypes. Changing one without the other would announce the
  // wrong kind of input.
  plist_t send_types = workflow.takes_files
                           ? strings({"public.item"})
                           : strings({"public.utf8-plain-text", "public.plain-text", "public.text",
                                      "NSStringPboardType", "public.url"});
  plist_t service = dict({{"NSBackgroundColorName", str("background")},
                          {"NSBackgroundSystemColorName", str("systemBlueColor")},
                          {"NSIconName", str("NSActionTemplate")},
                          {"NSMenuItem", dict({{"default", str(workflow.menu_title)}})},
                          {"NSMessage", str("runWorkflowAsService")},
                          {workflow.takes_files ? "NSSendFileTypes" : "NSSendTypes", send_types}});
  plist_t services = plist_new_array();
  plist_array_append_item(services, service);
  return dict({{"NSServices", services}});
}

// Describes a workflow with a single action, Run Shell Script, that holds `script`. The caller
// owns the returned tree.
plist_t document_plist(const Workflow& workflow, const std::string& script) {
  const auto list_of_strings = [] {
    return dict({{"Container", str("List")}, {"Types", strings({"com.apple.cocoa.string"})}});
  };
  plist_t accepts = dict({{"Container", str("List")},
                          {"Optional", boolean(true)},
                          {"Types", strings({"com.apple.cocoa.string"})}});
  // A node can hang below one parent only, because the parent frees it, so each empty dictionary
  // here comes from a call of its own.
  plist_t parameter_properties = dict({{"COMMAND_STRING", empty_dict()},
                                       {"CheckedForUserDefaultShell", empty_dict()},
                                       {"inputMethod", empty_dict()},
                                       {"shell", empty_dict()},
                                       {"source", empty_dict()}});
  // COMMAND_STRING is the text that the status check later searches for the executable's path.
  // inputMethod 1 passes the input as arguments, which the script for files reads as "$@"; 0
  // passes it on stdin, which the text script reads with cat.
  plist_t parameters = dict({{"COMMAND_STRING", str(script)},
                             {"CheckedForUserDefaultShell", boolean(true)},
                             {"inputMethod", integer(workflow.takes_files ? 1 : 0)},
                             {"shell", str("/bin/zsh")},
                             {"source", str("")}});
  plist_t action = dict({{"AMAccepts", accepts},
                         {"AMActionVersion", str("2.0.3")},
                         {"AMApplication", strings({"Automator"})},
                         {"AMParameterProperties", parameter_properties},
                         {"AMProvides", list_of_strings()},
                         {"ActionBundlePath", str("/System/Library/Automator/Run Shell Script.action")},
                         {"ActionName", str("Shell-Skript ausführen")},
                         {"ActionParameters", parameters},
                         {"BundleIdentifier", str("com.apple.RunShellScript")},
                         {"CFBundleVersion", str("2.0.3")},
                         {"CanShowSelectedItemsWhenRun", boolean(false)},
                         {"CanShowWhenRun", boolean(true)},
                         {"Category", strings({"AMCategoryUtilities"})},
                         {"Class Name", str("RunShellScriptAction")},
                         {"InputUUID", str(fresh_uuid())},
                         {"Keywords", plist_new_array()},
                         {"OutputUUID", str(fresh_uuid())},
                         {"UUID", str(fresh_uuid())},
                         {"UnlocalizedApplications", strings({"Automator"})},
                         {"arguments", empty_dict()}});
  // Used for both input fields of the metadata below, which have to name the same kind of input.
  const std::string_view input_type =
      workflow.takes_files ? "com.apple.Automator.fileSystemObject" : "com.apple.Automator.text";
  plist_t metadata = dict({{"applicationBundleIDsByPath", empty_dict()},
                           {"applicationPaths", plist_new_array()},
                           {"backgroundColorName", str("systemBlueColor")},
                           {"inputTypeIdentifier", str(input_type)},
                           {"outputTypeIdentifier", str("com.apple.Automator.nothing")},
                           {"presentationMode", integer(15)},
                           {"processesInput", boolean(false)},
                           {"serviceInputTypeIdentifier", str(input_type)},
                           {"serviceOutputTypeIdentifier", str("com.apple.Automator.nothing")},
                           {"serviceProcessesInput", boolean(false)},
                           {"systemImageName", str("NSActionTemplate")},
                           {"useAutomaticInputType", boolean(false)},
                           {"workflowTypeIdentifier", str("com.apple.Automator.servicesMenu")}});
  plist_t actions = plist_new_array();
  plist_array_append_item(actions, dict({{"action", action}}));
  return dict({{"AMApplicationBuild", str("523")},
               {"AMApplicationVersion", str("2.10")},
               {"AMDocumentVersion", str("2")},
               {"actions", actions},
               {"connectors", empty_dict()},
               {"workflowMetaData", metadata}});
}

// Takes over `root` whatever the outcome: the wrapper frees the tree on every return, so callers
// must not touch it afterwards.
VoidResult write_plist(const fs::path& path, plist_t root) {
  const Plist owned(root);
  char* xml = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(root, &xml, &length);
  if (xml == nullptr) return std::unexpected(std::string("Property-List konnte nicht geschrieben werden"));
  // Copied with its length because the buffer belongs to libplist and is released on the next
  // line.
  const std::string text(xml, length);
  plist_to_xml_free(xml);
  return core::write_file_atomically(path, text, 0644);
}

// A directory that exists already is no error, so installing over an earlier installation passes.
VoidResult make_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// The document is written last, and it is the file workflow_status looks for. A first installation
// that fails before that point is therefore not reported as installed.
VoidResult write_workflow(const fs::path& bundle, const Workflow& workflow, const std::string& script) {
  const fs::path contents = bundle / "Contents";
  if (auto made = make_dirs(contents); !made) return made;
  if (auto written = write_plist(contents / "Info.plist", info_plist(workflow)); !written) return written;
  return write_plist(contents / "document.wflow", document_plist(workflow, script));
}

VoidResult remove_workflow(const fs::path& bundle, std::string_view entry) {
  // The result is dropped on purpose, so the bundle is removed even when the preferences cannot be
  // changed.
  static_cast<void>(set_pbs_enabled(entry, false));
  std::error_code ec;
  if (fs::exists(fs::status(bundle, ec))) {
    fs::remove_all(bundle, ec);
    if (ec) return std::unexpected(ec.message());
  }
  // set_pbs_enabled refreshes at most while the bundle still exists; this second refresh comes
  // after its removal, so that the services list is rebuilt without it. A bundle that was missing
  // from the start also ends in success.
  refresh_services();
  return {};
}

std::string system_text(int error_number) { return std::strerror(error_number); }

// The path's components without the empty one a trailing separator leaves.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    if (!part.empty()) parts.push_back(part.string());
  }
  return parts;
}

// For the root, parent_path gives the root again, so a walk upwards would not notice that it had
// run out of levels. Here "/a" gives "/", and "/" and the empty path give none.
std::optional<fs::path> rust_parent(const fs::path& path) {
  if (path.empty() || path == path.root_path()) return std::nullopt;
  return path.parent_path();
}

// If the running executable cannot be determined, `work` is not called and the lookup's error is
// the result.
VoidResult with_exe(const std::function<VoidResult(const std::string&)>& work) {
  auto exe = current_exe_string();
  if (!exe) return std::unexpected(exe.error());
  return work(*exe);
}

fs::path print_link() { return pdf_services_dir() / std::string(print_link_name); }

// Each key of a dictionary with its value, in the dictionary's order.
void each_entry(plist_t dictionary, const std::function<void(const char* key, plist_t value)>& visit) {
  plist_dict_iter it = nullptr;
  plist_dict_new_iter(dictionary, &it);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    // The key is allocated for this call and freed after the visit, while the value still belongs
    // to the dictionary. A visitor that wants to keep either one must copy it. A null key marks
    // the end.
    plist_dict_next_item(dictionary, it, &key, &value);
    if (key == nullptr) break;
    visit(key, value);
    std::free(key);
  }
  std::free(it);
}

// Whether a text anywhere in the property list holds `needle`.
bool holds_text(plist_t node, std::string_view needle) {
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      // Points into the node without copying, so it is used only while the tree lives.
      const char* text = plist_get_string_ptr(node, &length);
      return text != nullptr && std::string_view(text, length).find(needle) != std::string_view::npos;
    }
    case PLIST_ARRAY:
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        if (holds_text(plist_array_get_item(node, i), needle)) return true;
      }
      return false;
    case PLIST_DICT: {
      bool found = false;
      // each_entry cannot be stopped early; once something is found, the remaining entries are
      // passed over without being searched.
      each_entry(node, [&](const char*, plist_t value) { found = found || holds_text(value, needle); });
      return found;
    }
    default:
      return false;
  }
}

// The file's values, not its raw text: the writer puts "&", "<" and ">" in a path as entities.
bool document_holds_path(std::string_view document, std::string_view exe) {
  const auto read = core::plist_read::read(document);
  // The script holds the path in its escaped form, so that form is searched for: a "$" in the path
  // stands there as "\$". A document that cannot be read gives false, which shows as not current.
  return read && *read && holds_text(read->get(), shell_quoted_path(exe));
}

}  // namespace

core::ipc::Value to_json(const QuickActionStatus& status) {
  core::ipc::Value value;
  value["installed"] = status.installed;
  value["current"] = status.current;
  return value;
}

fs::path service_dir() { return home() / "Library/Services/Parloom.workflow"; }
fs::path text_service_dir() { return home() / "Library/Services/Parloom Text.workflow"; }
fs::path pdf_services_dir() { return home() / "Library/PDF Services"; }

std::expected<std::string, std::string> current_exe_string() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return core::utf8::lossy(exe.string());
}

// Goes up three levels and checks what it finds:
// "/Applications/Parloom.app/Contents/MacOS/parloom" leads to "/Applications/Parloom.app". Only
// the path's text is examined, not the disk.
std::expected<fs::path, std::string> app_bundle_path(const fs::path& exe) {
  fs::path bundle = exe;
  for (int i = 0; i < 3; ++i) {
    auto parent = rust_parent(bundle);
    if (!parent) return std::unexpected(std::string("App-Bundle-Pfad nicht auflösbar"));
    bundle = *parent;
  }
  // A folder named just ".app" is refused as well: a leading dot starts no extension, so its
  // extension is empty.
  if (!bundle.has_extension() || bundle.extension() != ".app" || bundle.stem().empty()) {
    return std::unexpected(std::string("App-Bundle-Pfad nicht auflösbar"));
  }
  return bundle;
}

// Escapes the four characters that keep a meaning inside double quotes in a shell; the caller
// writes the quotes. "/a b$c" becomes "/a b\$c", where the space needs nothing because of the
// quotes. The status check uses the same function, so both sides must change together.
std::string shell_quoted_path(std::string_view exe) {
  std::string out;
  for (const char c : exe) {
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// "$@" in quotes passes each chosen file as one argument, also with spaces in its name. The
// trailing & lets the script end at once instead of waiting for the application.
std::string quick_action_script(std::string_view exe) {
  return "\"" + shell_quoted_path(exe) + "\" \"$@\" >/dev/null 2>&1 &\nexit 0\n";
}

// The text travels through a temporary file whose path is the argument. $(cat) drops line feeds at
// the end of the text, and printf with '%s' writes the rest as it is, without interpreting percent
// signs or backslashes in it.
std::string text_service_script(std::string_view exe) {
  return "INPUT=\"$(cat)\"\n"
         "TMP=\"$(mktemp \"${TMPDIR:-/tmp}/parloom-share.XXXXXX\")\"\n"
         "printf '%s' \"$INPUT\" > \"$TMP\"\n"
         "\"" + shell_quoted_path(exe) + "\" --push-shared-text \"$TMP\" >/dev/null 2>&1 &\n"
         "exit 0\n";
}

// Takes over every value passed in; the returned dictionary belongs to the caller until it is put
// into a parent.
plist_t dict(std::vector<std::pair<std::string, plist_t>> entries) {
  plist_t node = plist_new_dict();
  // Setting a key that is there already replaces its value where it stands.
  for (auto& [key, value] : entries) plist_dict_set_item(node, key.c_str(), value);
  return node;
}

// Works on bytes alone and runs nothing: the exported preferences go in, and the whole set with
// one entry changed comes out in binary form. Anything that is not a dictionary where one is
// expected is an error, while a missing NSServicesStatus is created. Switching off an entry that
// is not there changes nothing and still succeeds.
std::expected<std::string, std::string> edited_pbs(std::string_view exported, std::string_view entry,
                                                   bool enabled) {
  const auto read = core::plist_read::read(exported);
  if (!read) return std::unexpected("pbs-Export unlesbar: " + read.error());
  if (*read == nullptr) {
    return std::unexpected(std::string("pbs-Export unlesbar: weder XML- noch Binär-Property-List"));
  }
  // Borrowed from `read`, which frees the tree on each of the returns below.
  const plist_t parsed = read->get();
  if (plist_get_node_type(parsed) != PLIST_DICT) {
    return std::unexpected(std::string("pbs-Export hat unerwartetes Format"));
  }
  plist_t status = plist_dict_get_item(parsed, "NSServicesStatus");
  if (status == nullptr) {
    plist_dict_set_item(parsed, "NSServicesStatus", plist_new_dict());
    status = plist_dict_get_item(parsed, "NSServicesStatus");
  }
  if (plist_get_node_type(status) != PLIST_DICT) {
    return std::unexpected(std::string("NSServicesStatus hat unerwartetes Format"));
  }
  const std::string name(entry);
  if (enabled) {
    // The entry is replaced as a whole, so whatever it held before is gone after switching it on.
    plist_t modes = dict({{"ContextMenu", boolean(true)},
                          {"FinderPreview", boolean(true)},
                          {"ServicesMenu", boolean(true)},
                          {"TouchBar", boolean(false)}});
    plist_dict_set_item(status, name.c_str(), dict({{"enabled_context_menu", boolean(true)},
                                                    {"enabled_services_menu", boolean(true)},
                                                    {"presentation_modes", modes}}));
  } else if (plist_dict_get_item(status, name.c_str()) != nullptr) {
    // The last entry moves into the gap: rebuild the dictionary in that order.
    std::vector<std::pair<std::string, plist_t>> kept;
    std::size_t gap = 0;
    each_entry(status, [&](const char* key, plist_t value) {
      if (name == key) {
        // The number of entries kept so far is the index at which the removed one stood.
        gap = kept.size();
      } else {
        // Copied because the old dictionary and its values are freed when the rebuilt one takes
        // its place below.
        kept.emplace_back(key, plist_copy(value));
      }
    });
    // From A, B, C, D without B come A, C, D with the gap at 1, and D moves there: A, D, C. If the
    // removed entry was the last one, the gap equals the size and nothing moves.
    if (gap < kept.size()) {
      auto last = std::move(kept.back());
      kept.pop_back();
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(gap), std::move(last));
    }
    // Frees the dictionary `status` points to, so `status` must not be used after this line.
    plist_dict_set_item(parsed, "NSServicesStatus", dict(std::move(kept)));
  }
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(parsed, &bytes, &length);
  if (bytes == nullptr) return std::unexpected(std::string("pbs-Domäne konnte nicht serialisiert werden"));
  // The binary form can contain zero bytes, so the length has to be given.
  std::string binary(bytes, length);
  plist_to_bin_free(bytes);
  return binary;
}

// Reads, edits and writes back the whole pbs domain, so the entries of other services pass through
// with it. Output that edited_pbs does not accept as a dictionary ends the call before anything is
// imported.
VoidResult set_pbs_enabled(std::string_view entry, bool enabled) {
  auto exported = core::run({.argv = {core::tool_path("defaults"), "export", "pbs", "-"}},
                            {.time_limit = tool_limit});
  if (!exported) return std::unexpected(system_text(exported.error().error_number));
  if (exported->timed_out) return std::unexpected(settings::timeout_text(tool_limit));
  auto edited = edited_pbs(exported->out, entry, enabled);
  if (!edited) return std::unexpected(edited.error());
  auto imported = core::run({.argv = {core::tool_path("defaults"), "import", "pbs", "-"}},
                            {.input = std::move(*edited), .time_limit = tool_limit, .end_on_input_error = true});
  if (!imported) return std::unexpected(system_text(imported.error().error_number));
  // Looked at before the time limit and the exit status: when the edited data could not be handed
  // over completely, that is the reason to report, whatever status the program ended with.
  if (imported->input_error) return std::unexpected(system_text(*imported->input_error));
  if (imported->timed_out) return std::unexpected(settings::timeout_text(tool_limit));
  if (!imported->status.success()) return std::unexpected(std::string("defaults import pbs fehlgeschlagen"));
  // Reached only after a successful import, so that the services list is rebuilt from the new
  // preferences.
  refresh_services();
  return {};
}

// Gives no result: an update that fails or runs out of time does not turn the caller's finished
// change into an error.
void refresh_services() {
  static_cast<void>(core::run({.argv = {core::tool_path("/System/Library/CoreServices/pbs"), "-update"},
                               .stdout_stream = core::Stream::null,
                               .stderr_stream = core::Stream::null},
                              {.time_limit = tool_limit}));
}

VoidResult write_quick_action(const fs::path& bundle, std::string_view exe) {
  return write_workflow(bundle, quick_action, quick_action_script(exe));
}

VoidResult write_text_service(const fs::path& bundle, std::string_view exe) {
  return write_workflow(bundle, text_service, text_service_script(exe));
}

// The bundle is written before its entry is switched on. When only the second step fails, the
// bundle stays and the message tells the user where to switch it on by hand. Running it again
// overwrites both files and tries the entry again.
VoidResult install_quick_action(std::string_view exe) {
  if (auto written = write_quick_action(service_dir(), exe); !written) return written;
  if (auto enabled = set_pbs_enabled(quick_action_entry, true); !enabled) {
    return std::unexpected("Schnellaktion installiert, aber Freischaltung fehlgeschlagen: " + enabled.error() +
                           ". Bitte in Systemeinstellungen → Tastatur → Kurzbefehle → Dienste 'Parloom' "
                           "aktivieren.");
  }
  return {};
}

VoidResult install_text_service(std::string_view exe) {
  if (auto written = write_text_service(text_service_dir(), exe); !written) return written;
  if (auto enabled = set_pbs_enabled(text_service_entry, true); !enabled) {
    return std::unexpected("Dienst installiert, aber Freischaltung fehlgeschlagen: " + enabled.error() +
                           ". Bitte in Systemeinstellungen → Tastatur → Kurzbefehle → Dienste 'An Parloom "
                           "senden' aktivieren.");
  }
  return {};
}

VoidResult remove_quick_action() { return remove_workflow(service_dir(), quick_action_entry); }
VoidResult remove_text_service() { return remove_workflow(text_service_dir(), text_service_entry); }

QuickActionStatus workflow_status(const fs::path& bundle, std::string_view exe) {
  const fs::path document = bundle / "Contents/document.wflow";
  std::error_code ec;
  QuickActionStatus status;
  status.installed = fs::is_regular_file(document, ec);
  // An empty path must stop here: an empty text is found in any string, so the search below would
  // call every workflow with a text in it current.
  if (!status.installed || exe.empty()) return status;
  const auto text = core::read_text_file(document);
  status.current = text && document_holds_path(*text, exe);
  return status;
}

QuickActionStatus quick_action_status(std::string_view exe) { return workflow_status(service_dir(), exe); }
QuickActionStatus text_service_status(std::string_view exe) { return workflow_status(text_service_dir(), exe); }

QuickActionStatus print_service_status(std::string_view exe) {
  const fs::path link = print_link();
  std::error_code ec;
  // symlink_status does not follow the link, so a link whose application is gone still counts as
  // installed and can be repaired. Something other than a link in this place counts as installed
  // but not current.
  const auto entry = fs::symlink_status(link, ec);
  QuickActionStatus status;
  status.installed = !ec && fs::exists(entry);
  if (!status.installed || !fs::is_symlink(entry)) return status;
  const auto bundle = app_bundle_path(fs::path(exe));
  if (!bundle) return status;
  const fs::path target = fs::read_symlink(link, ec);
  // Compared part by part, so a link to "/Applications/Parloom.app/" equals the bundle path
  // without the closing slash.
  status.current = !ec && components(target) == components(*bundle);
  return status;
}

VoidResult install_print_service(std::string_view exe) {
  // Checked before anything on disk is touched: an executable outside an .app bundle leaves the
  // folder and an existing link as they are.
  const auto bundle = app_bundle_path(fs::path(exe));
  if (!bundle) return std::unexpected(bundle.error());
  if (auto made = make_dirs(pdf_services_dir()); !made) return made;
  // Only success matters here, the path itself is not used; without an inbox no link is made.
  if (auto inbox = inbox::inbox_path(); !inbox) return std::unexpected(inbox.error());
  const fs::path link = print_link();
  std::error_code ec;
  // create_symlink fails on a name that is taken, so the old entry goes first, also when it is a
  // link to nothing. An error of this removal needs no check of its own: the entry would still be
  // there, and the next call would fail and report it.
  if (fs::exists(fs::symlink_status(link, ec))) fs::remove(link, ec);
  fs::create_symlink(*bundle, link, ec);
  if (ec) return std::unexpected("PDF-Dienst konnte nicht angelegt werden: " + ec.message());
  return {};
}

VoidResult remove_print_service() {
  const fs::path link = print_link();
  std::error_code ec;
  // Nothing to remove is success, so removing twice is no error.
  if (!fs::exists(fs::symlink_status(link, ec))) return {};
  fs::remove(link, ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

// Points an existing link at the running application again, for instance after a move. It does not
// create one for a user who has none, and errors are dropped because nobody asked for the change.
void refresh_print_service(std::string_view exe) {
  const QuickActionStatus status = print_service_status(exe);
  if (status.installed && !status.current) static_cast<void>(install_print_service(exe));
}

// Only builds the text of a shell command and runs nothing. Two levels up from
// "/Applications/Parloom.app/Contents/MacOS/parloom" is the Contents folder, below which
// interpreter and script are expected; whether they exist is not checked.
std::expected<std::string, std::string> share_shortcut_command(std::string_view exe) {
  const auto macos = rust_parent(fs::path(exe));
  const auto contents = macos ? rust_parent(*macos) : std::nullopt;
  if (!contents) return std::unexpected(std::string("Engine-Pfad im Bundle nicht auflösbar"));
  const std::string interpreter = core::utf8::lossy((*contents / "Resources/python/bin/python3").string());
  const std::string script = core::utf8::lossy((*contents / "Resources/ferry_dock.py").string());
  // $HOME and $PATH stay unexpanded for the shell that will run the command, while the two file
  // paths are escaped so that they are taken literally.
  return "export PATH=\"$HOME/.bun/bin:/opt/homebrew/bin:/usr/local/bin:$HOME/.local/bin:$PATH\"\n\"" +
         shell_quoted_path(interpreter) + "\" \"" + shell_quoted_path(script) + "\" --push-shared";
}

VoidResult open_shortcuts_app() {
  // Success means that `open` was started, not that the Shortcuts app came up.
  auto started = core::spawn_detached({.argv = {core::tool_path("/usr/bin/open"), "-a", "Shortcuts"},
                                       .stdout_stream = core::Stream::null,
                                       .stderr_stream = core::Stream::null},
                                      tool_limit);
  if (!started) return std::unexpected(system_text(started.error().error_number));
  return {};
}

// Without a known executable the empty path is passed on: whether the entry is installed is still
// answered, and it is reported as not current.
QuickActionStatus quick_action_status() { return quick_action_status(current_exe_string().value_or("")); }
QuickActionStatus print_service_status() { return print_service_status(current_exe_string().value_or("")); }

VoidResult install_print_service() {
  return with_exe([](const std::string& exe) { return install_print_service(exe); });
}

void refresh_print_service() {
  if (auto exe = current_exe_string()) refresh_print_service(*exe);
}

std::vector<core::ipc::Command> commands() {
  using core::ipc::Answer;
  using core::ipc::Args;
  using core::ipc::Context;
  using core::ipc::Mode;
  using core::ipc::answer_from;
  // The parameter's type selects the overload that takes a path, since the status functions exist
  // in two forms. The executable is looked up on each request, not once when the commands are
  // made.
  const auto status_of = [](QuickActionStatus (*status)(std::string_view)) {
    return [status](const Args&, Context&) -> Answer { return to_json(status(current_exe_string().value_or(""))); };
  };
  const auto with_running = [](VoidResult (*work)(std::string_view)) {
    return [work](const Args&, Context&) { return answer_from(with_exe([work](const std::string& exe) { return work(exe); })); };
  };
  // Installs and removals of the workflows wait for defaults and pbs, a workflow's status for
  // the reading of its document; opening the Shortcuts app starts a child.
  return {
      {"install_quick_action", Mode::sync, true, with_running(install_quick_action)},
      {"install_text_service", Mode::sync, true, with_running(install_text_service)},
      {"install_print_service", Mode::sync, false, with_running(install_print_service)},
      {"remove_quick_action", Mode::sync, true, [](const Args&, Context&) { return answer_from(remove_quick_action()); }},
      {"remove_text_service", Mode::sync, true, [](const Args&, Context&) { return answer_from(remove_text_service()); }},
      {"remove_print_service", Mode::sync, false, [](const Args&, Context&) { return answer_from(remove_print_service()); }},
      {"quick_action_status", Mode::sync, true, status_of(quick_action_status)},
      {"text_service_status", Mode::sync, true, status_of(text_service_status)},
      {"print_service_status", Mode::sync, false, status_of(print_service_status)},
      {"share_shortcut_command", Mode::sync, false,
       [](const Args&, Context&) {
         auto exe = current_exe_string();
         // The error is wrapped in the full expected type because std::unexpected alone does not
         // say which value type the answer would have had.
         if (!exe) return answer_from(std::expected<std::string, std::string>(std::unexpected(exe.error())));
         return answer_from(share_shortcut_command(*exe));
       }},
      {"open_shortcuts_app", Mode::sync, true, [](const Args&, Context&) { return answer_from(open_shortcuts_app()); }},
  };
}

}  // namespace parloom::quickaction
