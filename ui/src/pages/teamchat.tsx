// The Team page's panels of one team project: the members with their online
// state and the file each is editing, the team locks, and the chat: the
// channel list with unread counts, the messages of the open channel with
// "show older", a post box, groups (create, close) for owners and admins,
// and the read mark set whenever the open channel's newest message is shown.
import { useEffect, useState } from "preact/hooks";
import { post } from "../core/api";
import { t } from "../core/lang";
import { ApiView, ErrorBox, Section, Time, useApi } from "../core/ui";

export interface TeamProjectRef {
  teamId: string;
  projectId: string;
  role: string;
}

interface MemberRow {
  user_id: string;
  email: string;
  name?: string;
  role: string;
  online: boolean;
  editing?: string;
}

interface LockRow {
  path: string;
  email: string;
  name?: string;
  since: string;
}

interface ChannelRow {
  channel: string;
  kind: string;
  name: string;
  members: string[];
  unread: number;
  last_at?: string;
  last_text?: string;
  closed?: boolean;
  online?: boolean;
}

interface Message {
  id: string;
  author: string;
  text: string;
  channel: string;
  seq?: number;
  created_at: string;
}

const PAGE = 50;

function failText(r: { kind: string; message?: string }): string {
  return r.kind === "absent" ? t("api.absent") : r.message || "";
}

export function TeamMembersPanel({ at }: { at: TeamProjectRef }) {
  const loaded = useApi<{ members: MemberRow[] }>("/api/teams/members", { query: { team_id: at.teamId, project_id: at.projectId } }, [], 30000);
  return (
    <Section title={t("teamchat.members")}>
      <ApiView loaded={loaded}>
        {(v) => (
          <ul class="zv-list-edit" data-section="members">
            {v.members.map((m) => (
              <li key={m.user_id + m.email} data-member={m.email} data-online={m.online ? "1" : "0"}>
                <span>
                  <span class={m.online ? "zv-online" : "zv-muted"} aria-label={m.online ? t("teamchat.online") : t("teamchat.offline")}>
                    {m.online ? "●" : "○"}
                  </span>{" "}
                  {m.name || m.email} <span class="zv-muted">{m.role}</span>
                </span>
                {m.editing ? (
                  <span class="zv-mono" data-field="editing">
                    {t("teamchat.editing", { path: m.editing })}
                  </span>
                ) : null}
              </li>
            ))}
          </ul>
        )}
      </ApiView>
    </Section>
  );
}

export function TeamLocksPanel({ at }: { at: TeamProjectRef }) {
  const loaded = useApi<{ locks: LockRow[] }>("/api/teams/locks", { query: { team_id: at.teamId, project_id: at.projectId } }, [], 15000);
  return (
    <Section title={t("teamchat.locks")}>
      <ApiView loaded={loaded}>
        {(v) =>
          v.locks.length === 0 ? (
            <p class="zv-muted" data-field="no-locks">
              {t("teamchat.no_locks")}
            </p>
          ) : (
            <ul class="zv-list-edit" data-section="locks">
              {v.locks.map((l) => (
                <li key={l.path} data-lock={l.path}>
                  <span class="zv-mono">{l.path}</span>
                  <span>
                    {l.name || l.email} <Time value={l.since} />
                  </span>
                </li>
              ))}
            </ul>
          )
        }
      </ApiView>
    </Section>
  );
}

function GroupForm({ at, members, onMade }: { at: TeamProjectRef; members: string[]; onMade: (channel: string) => void }) {
  const [name, setName] = useState("");
  const [picked, setPicked] = useState<string[]>([]);
  const [error, setError] = useState("");
  const make = async () => {
    const r = await post<{ channel: string }>("/api/teams/chat/group", { team_id: at.teamId, project_id: at.projectId, name, members: picked });
    if (r.kind !== "ok") return setError(failText(r));
    setName("");
    setPicked([]);
    setError("");
    onMade(r.data.channel);
  };
  return (
    <div data-section="group-form">
      <div class="zv-inline-form">
        <input type="text" data-field="group-name" value={name} placeholder={t("teamchat.group_name")} onInput={(e) => setName((e.currentTarget as HTMLInputElement).value)} />
        <button type="button" data-action="create-group" disabled={!name.trim()} onClick={make}>
          {t("teamchat.create_group")}
        </button>
      </div>
      <div class="zv-inline-form">
        {members.map((m) => (
          <label class="zv-inline" key={m}>
            <input
              type="checkbox"
              data-pick={m}
              checked={picked.includes(m)}
              onChange={(e) => {
                const on = (e.currentTarget as HTMLInputElement).checked;
                setPicked(on ? [...picked, m] : picked.filter((x) => x !== m));
              }}
            />
            {m}
          </label>
        ))}
      </div>
      {error && <ErrorBox message={error} />}
    </div>
  );
}

export function TeamChatPanel({ at }: { at: TeamProjectRef }) {
  const query = { team_id: at.teamId, project_id: at.projectId };
  const channels = useApi<{ channels: ChannelRow[]; me: string }>("/api/teams/chat/channels", { query }, [], 10000);
  const [open, setOpen] = useState("team");
  const [limit, setLimit] = useState(PAGE);
  const messages = useApi<{ messages: Message[]; next_seq: number }>("/api/teams/chat", { query: { ...query, channel: open, limit } }, [open, limit], 5000);
  const [text, setText] = useState("");
  const [error, setError] = useState("");
  const [sending, setSending] = useState(false);
  const admin = at.role === "owner" || at.role === "admin";

  // The newest message of the open channel is on screen: mark it read.
  const shownNewest = messages.result?.kind === "ok" ? messages.result.data.messages.slice(-1)[0]?.id || "" : "";
  useEffect(() => {
    if (messages.result?.kind !== "ok") return;
    post("/api/teams/chat/read", { ...query, channel: open }).then((r) => {
      if (r.kind === "ok") channels.reload();
    });
  }, [open, shownNewest]);

  const send = async () => {
    setSending(true);
    const r = await post<{ message: Message; shared?: boolean; queued_message?: string }>("/api/teams/chat", { ...query, channel: open, text });
    setSending(false);
    if (r.kind !== "ok") return setError(failText(r));
    setText("");
    setError(r.data.shared === false && r.data.queued_message ? r.data.queued_message : "");
    messages.reload();
  };
  const close = async (channel: string) => {
    const r = await post("/api/teams/chat/group/close", { ...query, group_id: channel.slice("group:".length) });
    if (r.kind !== "ok") setError(failText(r));
    channels.reload();
  };
  return (
    <Section title={t("teamchat.chat")}>
      <div class="zv-chat" data-section="chat">
        <ApiView loaded={channels}>
          {(v) => {
            const mine = v.channels.find((c) => c.kind === "team")?.members.filter((m) => m !== v.me) || [];
            return (
              <div class="zv-chat-channels">
                <ul class="zv-list-edit" data-section="channels">
                  {v.channels.map((c) => (
                    <li key={c.channel} data-channel={c.channel} data-open={c.channel === open ? "1" : "0"}>
                      <button
                        type="button"
                        data-action="open-channel"
                        aria-pressed={c.channel === open}
                        onClick={() => {
                          setOpen(c.channel);
                          setLimit(PAGE);
                        }}
                      >
                        {c.kind === "team" ? t("teamchat.team_channel", { name: c.name }) : c.name}
                        {c.online ? ` ${t("teamchat.online_mark")}` : ""}
                        {c.closed ? ` (${t("teamchat.closed")})` : ""}
                      </button>
                      {c.unread > 0 ? (
                        <span class="zv-badge" data-field="unread">
                          {c.unread}
                        </span>
                      ) : null}
                      {admin && c.kind === "group" && !c.closed ? (
                        <button type="button" data-action="close-group" onClick={() => close(c.channel)}>
                          {t("teamchat.close_group")}
                        </button>
                      ) : null}
                    </li>
                  ))}
                </ul>
                {admin && (
                  <GroupForm
                    at={at}
                    members={mine}
                    onMade={(ch) => {
                      channels.reload();
                      setOpen(ch);
                    }}
                  />
                )}
              </div>
            );
          }}
        </ApiView>
        <div class="zv-chat-messages" data-channel-open={open}>
          <ApiView loaded={messages}>
            {(v) => (
              <>
                {v.messages.length >= limit && (
                  <button type="button" data-action="older" onClick={() => setLimit(limit + PAGE)}>
                    {t("teamchat.older")}
                  </button>
                )}
                {v.messages.length === 0 ? (
                  <p class="zv-muted" data-field="no-messages">
                    {t("teamchat.no_messages")}
                  </p>
                ) : (
                  <ul class="zv-list-edit" data-section="messages">
                    {v.messages.map((m) => (
                      <li key={m.id} data-message={m.id}>
                        <span>
                          <strong>{m.author}</strong> <span data-field="text">{m.text}</span>
                        </span>
                        <Time value={m.created_at} />
                      </li>
                    ))}
                  </ul>
                )}
              </>
            )}
          </ApiView>
          <form
            class="zv-inline-form"
            onSubmit={(e) => {
              e.preventDefault();
              if (text.trim()) send();
            }}
          >
            <input type="text" data-field="chat-text" value={text} placeholder={t("teamchat.write")} onInput={(e) => setText((e.currentTarget as HTMLInputElement).value)} />
            <button type="submit" data-action="send" disabled={sending || !text.trim()}>
              {t("teamchat.send")}
            </button>
          </form>
          {error && <ErrorBox message={error} />}
        </div>
      </div>
    </Section>
  );
}
