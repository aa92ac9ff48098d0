// Builds a right-click menu's items from an application's command registry,
// so a command is named once and a menu cannot offer it where the registry
// says it does not apply.
//
// Interface (global RegistryMenu):
//   build({registry, context, spec, act, all}) -> items for ContextMenu.open
//     registry: [{id, label, icon, phone, contexts}]  ("any" serves every context)
//     spec: sections in order; an entry is a command id, {command, ...item fields},
//           {group, icon, commands}, {item}, or nothing (skipped)
//     act: {run(id), blocked(id) -> sentence | false, active(id)?}
//     all: true asks for every command, phone: false ones included
//   serves(command, context) -> whether a registry command applies there
(() => {
  'use strict';

  function serves(command, context) {
    const contexts = (command && command.contexts) || [];
    return contexts.includes(context) || contexts.includes('any');
  }

  function build(options) {
    const { registry = [], context, spec = [], act = {}, all = false } = options || {};
    const byId = new Map(registry.map((c) => [c.id, c]));
    const usable = (c) => !!c && (all || c.phone !== false) && serves(c, context);

    function commandItem(id, fields) {
      const c = byId.get(id);
      if (!usable(c)) return null;
      const blocked = typeof act.blocked === 'function' ? act.blocked(id) : false;
      const item = {
        label: c.label,
        icon: c.icon,
        disabled: blocked || false,
        action: () => { if (typeof act.run === 'function') act.run(id); },
      };
      if (typeof act.active === 'function' && act.active(id)) item.checked = true;
      return Object.assign(item, fields);
    }

    function entryItem(entry) {
      if (entry === null || entry === undefined) return null;
      if (typeof entry === 'string') return commandItem(entry, {});
      if (entry.item) return entry.item;
      if (entry.group !== undefined) {
        const submenu = (entry.commands || []).map((id) => commandItem(id, {})).filter(Boolean);
        return submenu.length ? { label: entry.group, icon: entry.icon, submenu } : null;
      }
      if (entry.command !== undefined) {
        const { command, ...fields } = entry;
        return commandItem(command, fields);
      }
      return null;
    }

    const items = [];
    for (const section of spec) {
      const made = (section || []).map(entryItem).filter(Boolean);
      if (!made.length) continue;
      if (items.length) items.push({ separator: true });
      items.push(...made);
    }
    return items;
  }

  window.RegistryMenu = Object.freeze({ build, serves });
})();
