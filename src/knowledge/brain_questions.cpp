// The question slots: one question or dossier at a time, and one fan-out over every knowledge
// base at a time, each cancellable. A request occupies its slot from the busy check on, and only
// ever takes its own engines back out of it. Also the plain questions of the schedules, which
// need no slot.
#include <atomic>

#include "capture/usage.h"
#include "core/json_text.h"
#include "core/utf8.h"
#include "knowledge/brain.h"

namespace parloom::brain {
namespace {

constexpr std::size_t answer_error_cut = 500;
constexpr std::string_view cancelled_text = "Anfrage wurde abgebrochen";
constexpr std::string_view no_answer_text = "keine Antwort erhalten";

// Counts up from 1 and is shared by both kinds of slot, so no two requests in this process hold
// the same token. That lets a request that was cancelled notice that the slot's present owner is
// somebody else.
RequestToken next_token() {
  static std::atomic<RequestToken> counter{0};
  return ++counter;
}

// A stream that is not valid UTF-8 counts as empty.
std::string decoded_or_empty(std::string bytes) {
  return core::utf8::is_valid(bytes) ? std::move(bytes) : std::string();
}

bool blank(std::string_view text) { return core::utf8::trim(text).empty(); }

// Trimmed before the cut, so leading blank lines do not use up the limit.
std::string stderr_reason(std::string_view err) {
  return std::string(core::utf8::cut(core::utf8::trim(err), answer_error_cut));
}

// The kill has to come first: a wait alone would block until the engine ended by itself.
void kill_and_reap(core::ChildProcess& child) {
  child.kill_group();
  child.wait();
}

// The count is not awaited: the question's engine starts at once.
void count_use(const std::vector<std::string>& arguments) {
  // front() on an empty vector is undefined, so this check must stay ahead of the two comparisons.
  if (arguments.empty()) return;
  if (arguments.front() == "--dossier") usage::record_later("dossier");
  if (arguments.front() == "--think") usage::record_later("fragen");
}

// Turns an exit status and both streams into an answer or an error text. The answer is passed on
// untrimmed, and only for a successful exit with something other than whitespace in it. A failed
// engine that printed text but left stderr blank ends at no_answer_text, and its output is
// dropped.
TextResult think_outcome(const core::ExitStatus& status, const std::string& out, const std::string& err) {
  if (status.success() && !blank(out)) return out;
  // A failed engine that wrote nothing at all was killed before it could answer.
  if (!status.success() && blank(out) && blank(err)) return std::unexpected(std::string(cancelled_text));
  if (!blank(err)) return std::unexpected(stderr_reason(err));
  return std::unexpected(std::string(no_answer_text));
}

}  // namespace

// Claims the slot, starts the engine, parks it in the slot where brain_think_cancel can reach it,
// reads its output and then takes it back. The mutex is held just for the short steps between,
// never while starting, reading or waiting for the engine to finish. Whichever side removes the
// child from the slot is the one that must reap it.
TextResult think_slot_run(const core::AppHandle& app, ThinkSlot& slot, std::string_view profile,
                          const std::vector<std::string>& arguments) {
  const RequestToken token = next_token();
  {
    const std::lock_guard lock(slot.mutex);
    if (slot.owner) return std::unexpected(std::string("Es läuft bereits eine Anfrage"));
    slot.owner = token;
  }
  // Counted after the claim, so a request refused as busy leaves no trace in the usage figures;
  // one whose engine then fails to start is still counted.
  count_use(arguments);

  auto child = spawn_brain(app, profile, arguments);
  if (!child) {
    const std::lock_guard lock(slot.mutex);
    // A cancel during the start may have freed the slot and a newer request claimed it, so the
    // owner is cleared only while it is still this one.
    if (slot.owner == token) slot.owner.reset();
    return std::unexpected(child.error());
  }
  // The pipes leave the child before it moves into the slot. Reading them then needs no lock, and
  // a cancel can take the child while this thread is still blocked in the read.
  std::vector<core::OutputPipes> pipes;
  pipes.push_back(child->take_output_pipes());
  {
    std::unique_lock lock(slot.mutex);
    if (slot.owner == token) {
      slot.child = std::move(*child);
    } else {
      // Cancelled while it was starting.
      lock.unlock();
      kill_and_reap(*child);
      return std::unexpected(std::string(cancelled_text));
    }
  }

  auto outputs = core::read_to_end(pipes);
  std::optional<core::ChildProcess> own;
  {
    const std::lock_guard lock(slot.mutex);
    if (slot.owner == token && slot.child) {
      own = std::move(slot.child);
      // A moved-from optional still counts as filled. Without this reset a later cancel would try
      // to kill a child that is no longer there.
      slot.child.reset();
      slot.owner.reset();
    }
  }
  // An empty `own` means a cancel took the child and reaped it, so whatever was read up to then is
  // discarded.
  if (!own) return std::unexpected(std::string(cancelled_text));
  // Reading stopped early here, so the engine may still be running; it is killed rather than
  // waited for.
  if (outputs[0].too_long) {
    kill_and_reap(*own);
    return std::unexpected(core::output_too_long_text());
  }
  const core::ExitStatus status = own->wait();
  // A reason given here wins over anything the engine printed, even a complete answer.
  if (auto reason = own->ended_for()) return std::unexpected(std::move(*reason));
  return think_outcome(status, decoded_or_empty(std::move(outputs[0].out)),
                       decoded_or_empty(std::move(outputs[0].err)));
}

// Maps one engine's end to its entry in the combined result. Cancellation has an outcome of its
// own here, so a silent failure reads as "no answer" and not as cancelled, unlike in
// think_outcome.
FederatedAnswer federated_entry(std::string_view profile, std::string_view name, ExitOutcome outcome,
                                std::string_view out, std::string_view err) {
  FederatedAnswer entry{.profile = std::string(profile), .name = std::string(name)};
  if (outcome == ExitOutcome::none) {
    entry.error = cancelled_text;
  } else if (outcome == ExitOutcome::succeeded && !blank(out)) {
    entry.ok = true;
    entry.answer = out;
  } else {
    entry.error = blank(err) ? std::string(no_answer_text) : stderr_reason(err);
  }
  return entry;
}

// Asks every configured profile at once and returns one entry per profile, in settings order. Only
// an empty profile list or a busy slot fails the whole call; a single engine's trouble becomes the
// error of its entry.
std::expected<std::vector<FederatedAnswer>, std::string> run_all_profiles(
    const core::AppHandle& app, FederatedSlot& slot, const std::vector<std::string>& arguments) {
  const auto profiles = settings::load().gbrain_profiles;
  if (profiles.empty()) return std::unexpected(std::string("Kein Brain hinterlegt"));
  const RequestToken token = next_token();
  {
    const std::lock_guard lock(slot.mutex);
    if (slot.owner) return std::unexpected(std::string("Es läuft bereits eine Verbund-Anfrage"));
    slot.owner = token;
  }

  const std::size_t n = profiles.size();
  std::vector<std::optional<std::string>> start_errors(n);
  std::vector<core::OutputPipes> pipes;
  // Engines that did not start have no pipes, so positions differ: with three profiles and the
  // second failing, this holds {0, 2} and outputs[1] belongs to profile 2.
  std::vector<std::size_t> read_index;  // profile of each entry of `pipes`
  for (std::size_t i = 0; i < n; ++i) {
    auto child = spawn_brain(app, profiles[i].id, arguments);
    if (!child) {
      start_errors[i] = child.error();
      continue;
    }
    core::OutputPipes own_pipes = child->take_output_pipes();
    std::unique_lock lock(slot.mutex);
    if (slot.owner == token) {
      // The three lists grow together, and only for an engine that got into the slot; the loops
      // below rely on `pipes` and `read_index` having equal length and order.
      slot.children.push_back({token, i, std::move(*child)});
      pipes.push_back(std::move(own_pipes));
      read_index.push_back(i);
    } else {
      // Cancelled while the engines were starting: this one never gets to run.
      lock.unlock();
      kill_and_reap(*child);
    }
  }

  auto outputs = core::read_to_end(pipes);
  std::vector<FederatedSlot::Entry> own;
  {
    const std::lock_guard lock(slot.mutex);
    // After a cancel a newer request may already have put its engines into the same list, so
    // entries are picked by token. The token is a plain number and survives the move, which lets
    // erase_if find the emptied entries again.
    auto mine = [&](const FederatedSlot::Entry& e) { return e.owner == token; };
    for (auto& entry : slot.children) {
      if (mine(entry)) own.push_back(std::move(entry));
    }
    std::erase_if(slot.children, mine);
    if (slot.owner == token) slot.owner.reset();
  }

  std::vector<std::string> out(n), err(n);
  std::vector<bool> flooded(n, false);
  for (std::size_t k = 0; k < read_index.size(); ++k) {
    if (outputs[k].too_long) {
      flooded[read_index[k]] = true;
      // Reaches the user as the entry's error, because the outcome is set to failed below.
      err[read_index[k]] = core::output_too_long_text();
      continue;
    }
    out[read_index[k]] = decoded_or_empty(std::move(outputs[k].out));
    err[read_index[k]] = decoded_or_empty(std::move(outputs[k].err));
  }
  // A profile keeps `none` when its engine was cancelled and is therefore missing from `own`.
  std::vector<ExitOutcome> outcomes(n, ExitOutcome::none);
  for (auto& entry : own) {
    if (flooded[entry.profile_index]) {
      // Its output was cut off: whatever it does next, its answer is lost.
      kill_and_reap(entry.child);
      outcomes[entry.profile_index] = ExitOutcome::failed;
      continue;
    }
    outcomes[entry.profile_index] = entry.child.wait().success() ? ExitOutcome::succeeded : ExitOutcome::failed;
    if (auto reason = entry.child.ended_for()) err[entry.profile_index] = std::move(*reason);
  }

  std::vector<FederatedAnswer> answers;
  answers.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before the outcome, which is also `none` for an engine that never started and would
    // read as cancelled.
    if (start_errors[i]) {
      answers.push_back({profiles[i].id, profiles[i].name, false, "",
                         "Engine nicht startbar: " + *start_errors[i]});
    } else {
      answers.push_back(federated_entry(profiles[i].id, profiles[i].name, outcomes[i], out[i], err[i]));
    }
  }
  return answers;
}

// Clears the owners as well as the children, so a request still starting its engine finds its
// token gone and kills that engine itself. With nothing running it changes nothing.
void brain_think_cancel(ThinkSlot& think, FederatedSlot& federated) {
  {
    const std::lock_guard lock(think.mutex);
    think.owner.reset();
    if (think.child) {
      // Killed under the lock, so no new question can claim the slot until this engine is gone.
      kill_and_reap(*think.child);
      think.child.reset();
    }
  }
  std::vector<FederatedSlot::Entry> taken;
  {
    const std::lock_guard lock(federated.mutex);
    // Moved out under the lock and killed after it, so waiting for several engines to end does not
    // hold up other users of the slot.
    taken = std::move(federated.children);
    federated.children.clear();
    federated.owner.reset();
  }
  for (auto& entry : taken) kill_and_reap(entry.child);
}

// ---- plain questions --------------------------------------------------------------------------

std::expected<std::string, std::string> run_think(const core::AppHandle& app, std::string_view profile,
                                                  std::string_view question) {
  const settings::Settings current = settings::load();
  auto run = run_brain(app, current, profile, {"--think", std::string(question)}, Effect::reads);
  if (!run) return std::unexpected(run.error());
  if (run->status.success()) return core::utf8::lossy(run->out);
  std::string err(core::utf8::trim(core::utf8::lossy(run->err)));
  if (err.empty()) return std::unexpected(std::string("think fehlgeschlagen"));
  return std::unexpected(std::move(err));
}

// Takes the text out of an engine reply such as {"answer": "Ja"}, giving Ja. Plain text, other
// JSON or an `answer` that is not a string comes back whole, just trimmed.
std::string extract_answer(std::string_view raw) {
  std::string text(core::utf8::trim(raw));
  const auto parsed = core::parse_json_text(text);
  if (parsed && parsed->is_object()) {
    const auto it = parsed->find("answer");
    if (it != parsed->end() && it->is_string()) return it->get<std::string>();
  }
  return text;
}

}  // namespace parloom::brain
