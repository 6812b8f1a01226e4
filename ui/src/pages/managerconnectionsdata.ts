// The Manager connections' pure parts: the planning choices the hub's
// providers offer and the connector mapping sent to the hub for a choice.

export interface Provider {
  id: string;
  type: string;
  name: string;
  uses?: string[];
}

export interface Picked {
  provider: string;
  key: string;
}

// The tracker types of the providers, lower-cased, once each, in the hub's order.
export function planningChoices(providers: Provider[]): string[] {
  return [...new Set(providers.map((p) => p.type.toLowerCase()).filter((x) => x))];
}

// "zorvane" plans from the project's own task list; a tracker type plans from
// the picked project of a provider of that type (the picked provider when it
// is one, else the first of the type).
export function mappingBody(planning: string, providers: Provider[], tracker: Picked | null, repo: Picked | null, channel: Picked | null): Record<string, unknown> {
  const body: Record<string, unknown> = { planning_source: planning === "zorvane" ? "zorvane" : "tracker" };
  if (planning !== "zorvane") {
    const ofType = providers.filter((x) => x.type.toLowerCase() === planning);
    const p = ofType.find((x) => tracker !== null && x.id === tracker.provider) || ofType[0];
    const picked = tracker !== null && p !== undefined && tracker.provider === p.id;
    body.tracker = { provider_id: p ? p.id : "", provider_type: planning, project: picked ? tracker.key : "" };
  }
  if (repo) body.repository = { provider_id: repo.provider, id: repo.key };
  if (channel) body.channel = { provider_id: channel.provider, id: channel.key };
  return body;
}
