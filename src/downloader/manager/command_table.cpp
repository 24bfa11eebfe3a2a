#include "downloader/manager/command_table.h"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "downloader/manager/add_download.h"
#include "downloader/manager/command_args.h"
#include "downloader/manager/compare_files.h"
#include "downloader/manager/download_controls.h"
#include "downloader/manager/history_commands.h"
#include "downloader/manager/interface_commands.h"
#include "downloader/manager/new_download_meta.h"
#include "downloader/manager/ownership.h"
#include "downloader/manager/rehash_reveal.h"
#include "downloader/manager/remove_commands.h"
#include "downloader/manager/restore.h"
#include "downloader/manager/settings_commands.h"
#include "downloader/manager/state_snapshot.h"
#include "downloader/records/app_settings.h"
#include "downloader/records/exit_save.h"
#include "downloader/records/history_entry.h"
#include "downloader/transfer/network_interfaces.h"

namespace tdm {

// What orders the commands that run side by side: the restore that the first `get_state` waits
// for, and the turns of the commands that stop, start or rebind one download.
class CommandGates {
 public:
  void add_restore(const CancelToken& listed) {
    std::lock_guard lock(mutex_);
    restores_.push_back(listed);
  }

  // A `get_state` taken before the restore tasks have listed their downloads would show none of
  // them, and nothing announces them later.
  void wait_for_restore() {
    std::vector<CancelToken> restores;
    {
      std::lock_guard lock(mutex_);
      restores = restores_;
    }
    for (const CancelToken& listed : restores) listed.wait();
  }

  // Pauses, resumes, cancels and interface changes of one download sent one after the other must
  // act in that order, each whole: a pause that lands before the run it was meant for leaves the
  // download running, and a cancel's clean-up or a joining of parts that overtakes a later resume
  // deletes the new run's files. Turns are kept per download, so a command that waits for an
  // earlier run to stop holds up no other.
  struct Turn {
    std::string download;
    std::uint64_t number = 0;
  };
  Turn take_turn(const std::string& download) {
    std::lock_guard lock(mutex_);
    return {download, turns_[download].next++};
  }
  // Runs `body` once every earlier turn of its download has ended; the next follows however it
  // ends.
  template <typename Body>
  auto in_turn(const Turn& turn, Body&& body) {
    {
      std::unique_lock lock(mutex_);
      turn_changed_.wait(lock, [&] { return turns_[turn.download].serving == turn.number; });
    }
    struct EndTurn {
      CommandGates& gates;
      const std::string& download;
      ~EndTurn() {
        {
          std::lock_guard lock(gates.mutex_);
          Turns& turns = gates.turns_[download];
          if (++turns.serving == turns.next) gates.turns_.erase(download);
        }
        gates.turn_changed_.notify_all();
      }
    } end{*this, turn.download};
    return body();
  }

 private:
  struct Turns {
    std::uint64_t next = 0;
    std::uint64_t serving = 0;
  };
  std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::vector<CancelToken> restores_;
  std::map<std::string, Turns> turns_;  // downloads with such a command under way
};

namespace {

// Fires its token however the task that holds it ends.
struct FireAtEnd {
  CancelToken token;
  ~FireAtEnd() { token.fire(); }
};

struct CommandContext {
  std::shared_ptr<DownloadManager> manager;
  std::shared_ptr<EventSink> app_handle;
  std::shared_ptr<CommandGates> gates;
};

// A command's body: its JSON result as compact text, or the text that rejects the promise.
using CommandBody = Result<std::string> (*)(const CommandContext&, const CommandArgs&);

const std::string kNull = "null";

Result<std::string> as_json(const OrderedJson& value) {
  return dump_compact(value);
}

Result<std::string> null_or_error(const Status& status) {
  if (!status) return make_error(status.error());
  return kNull;
}

Result<std::string> string_or_error(const Result<std::string>& text) {
  if (!text) return make_error(text.error());
  return dump_compact(OrderedJson(*text));
}

// Commands that take one download (or history line) id and answer null.
template <Status (*Body)(const CommandContext&, const std::string&)>
Result<std::string> with_id(const CommandContext& ctx, const CommandArgs& args) {
  Result<std::string> id = args.required<std::string>("id");
  if (!id) return make_error(id.error());
  return null_or_error(Body(ctx, *id));
}

Result<std::string> cmd_get_state(const CommandContext& ctx, const CommandArgs&) {
  ctx.gates->wait_for_restore();
  return get_state(*ctx.manager);
}

Result<std::string> cmd_list_interfaces(const CommandContext&, const CommandArgs&) {
  return as_json(interfaces_to_json_value(enumerate_interfaces()));
}

Result<std::string> cmd_start_download(const CommandContext& ctx, const CommandArgs& args) {
  Result<NewDownloadMeta> meta = args.required<NewDownloadMeta>("meta");
  if (!meta) return make_error(meta.error());
  return string_or_error(add_download(ctx.manager, *meta, ctx.app_handle));
}

Status pause_body(const CommandContext& ctx, const std::string& id) {
  return pause_download(*ctx.manager, id);
}
Status resume_body(const CommandContext& ctx, const std::string& id) {
  return resume_download(ctx.app_handle, ctx.manager, id);
}
Status cancel_body(const CommandContext& ctx, const std::string& id) {
  return cancel_download(*ctx.manager, id);
}
Status remove_body(const CommandContext& ctx, const std::string& id) {
  return remove_download(*ctx.manager, id);
}
Status reveal_body(const CommandContext& ctx, const std::string& id) {
  return reveal_in_finder(*ctx.manager, id);
}
Status remove_history_body(const CommandContext& ctx, const std::string& id) {
  return remove_history(*ctx.manager, id);
}

Result<std::string> cmd_set_download_interfaces(const CommandContext& ctx,
                                                const CommandArgs& args) {
  Result<std::string> id = args.required<std::string>("id");
  if (!id) return make_error(id.error());
  Result<std::vector<std::string>> names = args.required<std::vector<std::string>>("interfaces");
  if (!names) return make_error(names.error());
  return null_or_error(set_download_interfaces(*ctx.manager, *id, *names));
}

Result<std::string> cmd_clear_finished(const CommandContext& ctx, const CommandArgs&) {
  return as_json(OrderedJson(clear_finished(*ctx.manager)));
}

Result<std::string> cmd_set_proxy(const CommandContext& ctx, const CommandArgs& args) {
  Result<std::optional<ProxyConfigArg>> arg = args.optional<ProxyConfigArg>("config");
  if (!arg) return make_error(arg.error());
  std::optional<ProxyConfig> config;
  if (*arg) {
    Result<ProxyConfig> read = proxy_from_arg(**arg);
    if (!read) return make_error(invalid_args_text("config", args.command(), read.error()));
    config = *read;
  }
  return null_or_error(set_proxy(*ctx.manager, std::move(config)));
}

Result<std::string> cmd_set_settings(const CommandContext& ctx, const CommandArgs& args) {
  Result<AppSettings> settings = args.required<AppSettings>("settings");
  if (!settings) return make_error(settings.error());
  set_settings(*ctx.manager, *settings);
  return kNull;
}

Result<std::string> cmd_rehash_download(const CommandContext& ctx, const CommandArgs& args) {
  Result<std::string> id = args.required<std::string>("id");
  if (!id) return make_error(id.error());
  Result<RehashResult> result = rehash_download(*ctx.manager, *id);
  if (!result) return make_error(result.error());
  return as_json(to_json_value(*result));
}

Result<std::string> cmd_take_auto_resume_notice(const CommandContext& ctx, const CommandArgs&) {
  return as_json(to_json_value(take_auto_resume_notice(*ctx.manager)));
}

Result<std::string> cmd_compare_files(const CommandContext& ctx, const CommandArgs& args) {
  Result<std::string> a = args.required<std::string>("a");
  if (!a) return make_error(a.error());
  Result<std::string> b = args.required<std::string>("b");
  if (!b) return make_error(b.error());
  Result<CompareResult> result = compare_files_of(*ctx.manager, *a, *b);
  if (!result) return make_error(result.error());
  return as_json(to_json_value(*result));
}

Result<std::string> cmd_get_history(const CommandContext& ctx, const CommandArgs&) {
  return get_history_json(*ctx.manager);
}

Result<std::string> cmd_redownload(const CommandContext& ctx, const CommandArgs& args) {
  Result<std::string> id = args.required<std::string>("id");
  if (!id) return make_error(id.error());
  return string_or_error(redownload(ctx.manager, ctx.app_handle, *id));
}

struct NamedCommand {
  std::string_view name;
  CommandBody body;
  bool takes_turn = false;  // runs only after the turn-taking commands routed before it
};

constexpr NamedCommand kCommands[] = {
    {"get_state", cmd_get_state},
    {"list_interfaces", cmd_list_interfaces},
    {"start_download", cmd_start_download},
    {"pause_download", with_id<pause_body>, true},
    {"resume_download", with_id<resume_body>, true},
    {"set_download_interfaces", cmd_set_download_interfaces, true},
    {"cancel_download", with_id<cancel_body>, true},
    {"remove_download", with_id<remove_body>},
    {"clear_finished", cmd_clear_finished},
    {"set_proxy", cmd_set_proxy},
    {"set_settings", cmd_set_settings},
    {"rehash_download", cmd_rehash_download},
    {"take_auto_resume_notice", cmd_take_auto_resume_notice},
    {"reveal_in_finder", with_id<reveal_body>},
    {"compare_files", cmd_compare_files},
    {"get_history", cmd_get_history},
    {"remove_history", with_id<remove_history_body>},
    {"redownload", cmd_redownload},
};

}  // namespace

std::string command_not_found_text(const std::string& name) {
  return "Command " + name + " not found";
}

CommandTable::CommandTable(std::shared_ptr<DownloadManager> manager,
                           std::shared_ptr<EventSink> app_handle)
    : manager_(std::move(manager)),
      app_handle_(std::move(app_handle)),
      gates_(std::make_shared<CommandGates>()) {}

bool CommandTable::route_command(const std::string& name, const std::string& args_json,
                                 CommandReply reply) {
  for (const NamedCommand& command : kCommands) {
    if (command.name != name) continue;
    CommandContext ctx{manager_, app_handle_, gates_};
    std::optional<CommandGates::Turn> turn;
    if (command.takes_turn) {
      // Turns are taken here, in the order the commands arrive; an id that cannot be read shares
      // one line with the others like it (its command only reports the error).
      Result<std::string> id = CommandArgs(name, args_json).required<std::string>("id");
      turn = gates_->take_turn(id ? *id : std::string());
    }
    // The caller's thread (the window's main loop) never waits for a command.
    spawn([ctx = std::move(ctx), body = command.body, name, args_json, turn,
           reply = std::move(reply)](const CancelToken&) {
      CommandArgs args(name, args_json);
      if (!turn) {
        reply(body(ctx, args));
        return;
      }
      Result<std::string> result = ctx.gates->in_turn(*turn, [&] { return body(ctx, args); });
      reply(std::move(result));
    });
    return true;
  }
  return false;
}

void CommandTable::on_setup() {
  // Both run beside each other and beside the page's first commands; only `get_state` waits,
  // and only until they have listed their downloads (not for the resumes that follow). Each
  // token is fired at the task's end too, so that a restore that fails early never holds it.
  CancelToken records_listed;
  CancelToken sidecars_listed;
  gates_->add_restore(records_listed);
  gates_->add_restore(sidecars_listed);
  spawn([app = app_handle_, manager = manager_, records_listed](const CancelToken&) {
    FireAtEnd at_end{records_listed};
    restore_and_auto_resume(app, manager, AutoResumeOptions(), records_listed);
  });
  spawn([app = app_handle_, manager = manager_, sidecars_listed](const CancelToken&) {
    FireAtEnd at_end{sidecars_listed};
    restore_sidecars(app, manager);
  });
}

void CommandTable::on_exit_event() {
  save_on_exit(*manager_, [this](DownloadEntry& entry,
                                 const std::function<void(const std::filesystem::path&)>& touch) {
    return with_owned_files(*manager_, entry, touch);
  });
}

}  // namespace tdm
