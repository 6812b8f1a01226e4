// Code: commands. The command-line words for this project with its id filled
// in, ready to copy, and the address agents reach over MCP. It asks the
// daemon for nothing: the id is the page's, the port the page's own.
import { t } from "../core/lang";
import { tn } from "./searchtext";
import { registerPage, type PageProps } from "../core/registry";
import { CopyButton, PageHead, Section } from "../core/ui";
import { mcpAddress, projectCommands } from "./commandswords";
import "./searchstyle";

function Line({ text }: { text: string }) {
  return (
    <div class="zv-cmd" role="listitem">
      <code class="zv-cmd-line">{text}</code>
      <CopyButton text={text} />
    </div>
  );
}

function CommandsPage({ project }: PageProps) {
  const binary = (window.BRAND && window.BRAND.binary) || "zorvane";
  const rows = projectCommands(binary, project);
  const mcp = mcpAddress(location.port);
  return (
    <div class="zv-commands">
      <PageHead title={t("commands.title")} />
      <Section title={t("commands.mcp")}>
        <p class="zv-muted">{t("commands.mcp_hint")}</p>
        <div role="list" data-kind="mcp">
          <Line text={mcp} />
        </div>
      </Section>
      <Section title={t("commands.cli")}>
        <p class="zv-muted">{tn("commands.cli_hint", { id: project })}</p>
        <div role="list" data-kind="cli">
          {rows.map((r) => (
            <div key={r.key} class="zv-cmd-row" data-command={r.key} data-agent={r.agent ? "true" : "false"}>
              <span class="zv-muted">{t(`commands.r_${r.key}`)}</span>
              <Line text={r.line} />
            </div>
          ))}
        </div>
        <p class="zv-muted">{t("commands.agent_hint")}</p>
      </Section>
    </div>
  );
}

registerPage("commands", CommandsPage);
