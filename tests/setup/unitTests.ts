// The unit tests' setup: every case starts from the stores' first values, whatever the case
// before it left there (a send in flight is cancelled, the host's configuration forgotten).
import { beforeEach } from "vitest";
import { resetAllStores } from "../../client/store/store";

beforeEach(() => resetAllStores());
