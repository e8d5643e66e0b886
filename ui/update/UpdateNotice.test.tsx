import { act, cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeIpc } from "../../client/bridge/testIpc";
import { INSTALL_FAILED_TEXT, UpdateNotice } from "./UpdateNotice";
import { applyDownloadEvent, initialProgress, type DownloadProgressState } from "./updateProgress";
import type { DownloadEvent } from "../../client/bridge/updater";

describe("download progress", () => {
  const run = (events: DownloadEvent[]) => events.reduce<DownloadProgressState>(applyDownloadEvent, initialProgress);
  it.each<[string, DownloadEvent[], number | null]>([
    [
      "500,000 of 2,000,000 bytes",
      [
        { event: "Started", data: { contentLength: 2_000_000 } },
        { event: "Progress", data: { chunkLength: 500_000 } },
      ],
      25,
    ],
    [
      "more bytes than announced",
      [
        { event: "Started", data: { contentLength: 1000 } },
        { event: "Progress", data: { chunkLength: 800 } },
        { event: "Progress", data: { chunkLength: 800 } },
      ],
      100,
    ],
    ["started with a known size", [{ event: "Started", data: { contentLength: 10 } }], 0],
    [
      "unknown size",
      [
        { event: "Started", data: {} },
        { event: "Progress", data: { chunkLength: 5000 } },
      ],
      null,
    ],
    [
      "announced size 0",
      [
        { event: "Started", data: { contentLength: 0 } },
        { event: "Progress", data: { chunkLength: 5 } },
      ],
      null,
    ],
    [
      "unknown size, finished",
      [{ event: "Started", data: {} }, { event: "Progress", data: { chunkLength: 5000 } }, { event: "Finished" }],
      100,
    ],
  ])("%s", (_name, events, progress) => {
    expect(run(events).progress).toBe(progress);
  });
});

describe("update notice", () => {
  let ipc: FakeIpc;
  let install: { resolve: () => void; reject: (e: unknown) => void } | undefined;

  const offer = (version = "0.1.3") => {
    ipc.commands.set("plugin:updater|check", () => ({
      rid: 7,
      version,
      currentVersion: "0.1.2",
      date: null,
      body: "notes",
    }));
  };
  const emit = (event: DownloadEvent, rid = 7) => act(() => ipc.emit("updater://download", { rid, ...event }));
  const commands = () => ipc.calls.map((c) => c.cmd).filter((c) => c !== "plugin:updater|check");

  beforeEach(() => {
    ipc = new FakeIpc().install();
    install = undefined;
    ipc.commands.set(
      "plugin:updater|download_and_install",
      () => new Promise<void>((resolve, reject) => (install = { resolve, reject })),
    );
  });
  afterEach(() => cleanup());

  it("offers the version once per run, with its texts, as a polite live region", async () => {
    offer();
    const { unmount } = render(<UpdateNotice />);
    const notice = await screen.findByRole("status");
    expect(notice.getAttribute("aria-live")).toBe("polite");
    expect(notice.textContent).toContain("バージョン 0.1.3 を利用できます");
    expect(notice.textContent).toContain("アップデートするとアプリを再起動します。");
    expect(screen.getByRole("button", { name: "あとで" })).toBeTruthy();
    expect(screen.getByRole("button", { name: "更新して再起動" })).toBeTruthy();
    expect(ipc.calls[0]).toEqual({ cmd: "plugin:updater|check", args: { timeout: 15000 } });
    unmount();
    render(<UpdateNotice />);
    await act(async () => undefined);
    expect(screen.queryByRole("status")).toBeNull();
    expect(ipc.calls.filter((c) => c.cmd === "plugin:updater|check")).toHaveLength(1);
  });

  it.each([
    ["no update", () => null],
    ["a failed check", () => Promise.reject("network down")],
  ])("shows nothing for %s", async (name, answer) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    ipc.commands.set("plugin:updater|check", answer);
    render(<UpdateNotice />);
    await act(async () => undefined);
    expect(screen.queryByRole("status")).toBeNull();
    if (name === "a failed check") expect(warn).toHaveBeenCalledWith("[updater] update check failed", "network down");
  });

  it("ignores an answer that arrives after unmounting", async () => {
    let answer: (v: unknown) => void = () => undefined;
    ipc.commands.set("plugin:updater|check", () => new Promise((r) => (answer = r)));
    const { unmount } = render(<UpdateNotice />);
    unmount();
    answer({ rid: 1, version: "0.1.3", currentVersion: "0.1.2", date: null, body: "" });
    await act(async () => undefined);
    expect(screen.queryByRole("status")).toBeNull();
  });

  it("shows progress, then restarts after a successful install", async () => {
    offer();
    render(<UpdateNotice />);
    fireEvent.click(await screen.findByRole("button", { name: "更新して再起動" }));
    await waitFor(() => expect(install).toBeDefined());
    expect(ipc.calls.at(-1)).toEqual({ cmd: "plugin:updater|download_and_install", args: { rid: 7, timeout: 600000 } });
    const updating = screen.getByRole("button", { name: "更新中…" }) as HTMLButtonElement;
    expect(updating.disabled).toBe(true);
    expect((screen.getByRole("button", { name: "あとで" }) as HTMLButtonElement).disabled).toBe(true);

    const bar = () => document.querySelector("progress")!;
    expect(bar().hasAttribute("value")).toBe(false);
    emit({ event: "Started", data: { contentLength: 2_000_000 } });
    emit({ event: "Progress", data: { chunkLength: 500_000 } });
    emit({ event: "Progress", data: { chunkLength: 999 } }, 8); // another update's event
    expect(bar().getAttribute("max")).toBe("100");
    expect(bar().value).toBe(25);
    expect(screen.getByText("ダウンロード中… 25%")).toBeTruthy();
    emit({ event: "Progress", data: { chunkLength: 1_500_000 } });
    emit({ event: "Finished" });
    expect(screen.getByText("ダウンロード中… 100%")).toBeTruthy();
    expect(commands()).not.toContain("plugin:process|restart");
    await act(async () => install!.resolve());
    expect(commands().at(-1)).toBe("plugin:process|restart");
    expect(ipc.listenerCount("updater://download")).toBe(0);
  });

  it("shows an indefinite bar for an unannounced size until it finishes", async () => {
    offer();
    render(<UpdateNotice />);
    fireEvent.click(await screen.findByRole("button", { name: "更新して再起動" }));
    await waitFor(() => expect(install).toBeDefined());
    emit({ event: "Started", data: {} });
    emit({ event: "Progress", data: { chunkLength: 4096 } });
    expect(document.querySelector("progress")!.hasAttribute("value")).toBe(false);
    expect(screen.getByText("ダウンロード中…")).toBeTruthy();
    emit({ event: "Finished" });
    expect(document.querySelector("progress")!.value).toBe(100);
    expect(screen.getByText("ダウンロード中… 100%")).toBeTruthy();
  });

  it("reports a failed install, lets the user retry with fresh counters or dismiss for the run", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    offer();
    render(<UpdateNotice />);
    fireEvent.click(await screen.findByRole("button", { name: "更新して再起動" }));
    await waitFor(() => expect(install).toBeDefined());
    emit({ event: "Started", data: { contentLength: 1000 } });
    emit({ event: "Progress", data: { chunkLength: 600 } });
    await act(async () => install!.reject("the update package was signed with another key"));
    expect(error).toHaveBeenCalledWith("[updater] install failed", "the update package was signed with another key");
    expect(screen.getByText(INSTALL_FAILED_TEXT)).toBeTruthy();
    expect(document.querySelector("progress")).toBeNull();
    expect(commands()).not.toContain("plugin:process|restart");

    install = undefined;
    fireEvent.click(screen.getByRole("button", { name: "更新して再起動" }));
    await waitFor(() => expect(install).toBeDefined());
    expect(screen.queryByText(INSTALL_FAILED_TEXT)).toBeNull();
    emit({ event: "Started", data: { contentLength: 1000 } });
    emit({ event: "Progress", data: { chunkLength: 100 } });
    expect(screen.getByText("ダウンロード中… 10%")).toBeTruthy();
    await act(async () => install!.reject("timed out"));

    fireEvent.click(screen.getByRole("button", { name: "あとで" }));
    expect(screen.queryByRole("status")).toBeNull();
    expect(ipc.calls.at(-1)).toEqual({ cmd: "plugin:resources|close", args: { rid: 7 } });
  });
});
