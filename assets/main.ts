// The bridge must be installed before anything else runs, and the process-wide stores must exist
// before boot draws the first screen; module evaluation follows the import order below.
import "../client/bridge";
import "../client/settings/settingsStore";
import { exposeStoresForAutomation } from "../ui/boot/automation";
import { boot } from "../ui/boot/boot";

exposeStoresForAutomation();
void boot();
