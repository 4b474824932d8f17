// The update command: the release updater over the parsed options.

#include "vorna/cli/cli.h"
#include "vorna/cli/cli_backup.h"
#include "vorna/update/update.h"

namespace vorna::cli {

int run_from_args(CommandArgs& args) {
  update::UpdateArgs update_args;
  update_args.check = args.check;
  update_args.json = args.json;
  update_args.db = args.db;
  update_args.backup_out = args.backup_out;
  update_args.no_backup = args.no_backup;
  update::UpdateSeams seams;
  seams.secrets = &_secrets_from_env;
  return update::run_from_args(update_args, seams);
}

}  // namespace vorna::cli
