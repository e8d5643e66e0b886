// The bridge must be installed before anything else runs, and the process-wide stores must exist
// before boot draws the first screen; module evaluation follows the import order below.
import "../client/bridge";
import "../client/settings/settingsStore";
import { exposeStoresForAutomation } from "../client/boot/automation";
import { boot } from "../client/boot/boot";

exposeStoresForAutomation();
void boot();
