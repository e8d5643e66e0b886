import { createAvatarStage } from "./avatarStage";
import { livePlatform } from "./livePlatform";

/** The process-wide avatar stage every avatar view shares. */
export const avatarStage = createAvatarStage(livePlatform);
