// SPDX-License-Identifier: MIT
// The page of qra report: draws the report's data (the JSON object in #report-data) as views
// that filter one another. Every text goes into the page through textContent, never as markup.
(function () {
  'use strict';

  const errors = [];
  window.addEventListener('error', function (event) {
    errors.push(String(event.message));
    document.body.dataset.errors = String(errors.length);
  });

  const data = JSON.parse(document.getElementById('report-data').textContent);

  // The archives and their cells come as tables (field names, then a row of values each):
  // made into objects here.
  function objects(table) {
    return table.rows.map(function (values) {
      const object = {};
      table.fields.forEach(function (field, i) { object[field] = values[i]; });
      return object;
    });
  }

  if (data.kind === 'layers') {
    data.archives = objects(data.archives).map(function (a) {
      a.alone = { keys: a.alone_keys, bytes: a.alone_bytes };
      a.won = { keys: a.won_keys, bytes: a.won_bytes };
      a.lost = { keys: a.lost_keys, bytes: a.lost_bytes };
      a.namespaces = [];
      return a;
    });
    for (const cell of objects(data.cells)) data.archives[cell.archive].namespaces.push(cell);
  }
  const byId = function (id) { return document.getElementById(id); };
  // How many rows a table shows before it sums the rest in one "others" row.
  const MAX_ROWS = 250;
  const MAX_BARS = 40;
  const state = { selected: null };

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }

  function clear(node) {
    while (node.firstChild) node.removeChild(node.firstChild);
  }

  function count(n) {
    return Number(n).toLocaleString('en-US');
  }

  function bytes(n) {
    n = Number(n);
    const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
    let unit = 0;
    let value = Math.abs(n);
    while (value >= 1024 && unit < units.length - 1) {
      value /= 1024;
      unit += 1;
    }
    const text = unit === 0 ? String(value) : value.toFixed(value < 10 ? 2 : 1);
    return (n < 0 ? '-' : '') + text + ' ' + units[unit];
  }

  function percent(part, whole) {
    if (!whole) return '-';
    return (100 * part / whole).toFixed(1) + '%';
  }

  function row(cells, className) {
    const tr = el('tr', className);
    if (className && className.indexOf('clickable') >= 0) {
      // Reached with the keyboard too: Enter or Space acts as a click.
      tr.tabIndex = 0;
      tr.addEventListener('keydown', function (event) {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          tr.click();
        }
      });
    }
    for (const cell of cells) {
      const td = el('td', cell.className, cell.text);
      if (cell.title) td.title = cell.title;
      if (cell.node) td.appendChild(cell.node);
      tr.appendChild(td);
    }
    return tr;
  }

  function header(table, names) {
    const tr = el('tr');
    for (const name of names) {
      const th = el('th', name.className, name.text === undefined ? name : name.text);
      tr.appendChild(th);
    }
    const thead = el('thead');
    thead.appendChild(tr);
    table.appendChild(thead);
  }

  function named(text) { return { className: 'name', text: text }; }
  function b(n) { return { text: bytes(n), title: count(n) + ' bytes' }; }
  function c(n) { return { text: count(n) }; }

  function card(parent, value, label, title, warn) {
    const box = el('div', warn ? 'card warn' : 'card');
    box.appendChild(el('div', 'value', value));
    box.appendChild(el('div', 'label', label));
    if (title) box.title = title;
    parent.appendChild(box);
  }

  // Green where everything is served, through yellow, to red where nothing is.
  function unservedColour(share) {
    share = Math.max(0, Math.min(1, share || 0));
    const stops = [[58, 143, 90], [232, 196, 70], [200, 64, 43]];
    const at = share * (stops.length - 1);
    const i = Math.min(stops.length - 2, Math.floor(at));
    const t = at - i;
    const mix = stops[i].map(function (v, k) { return Math.round(v + (stops[i + 1][k] - v) * t); });
    return 'rgb(' + mix.join(',') + ')';
  }

  function select(value) {
    state.selected = state.selected === value ? null : value;
    render();
  }

  function selectedName() {
    if (state.selected === null) return null;
    return data.kind === 'layers' ? data.archives[state.selected].name : state.selected;
  }

  function renderFilter() {
    const box = byId('filter');
    const shown = selectedName();
    box.hidden = shown === null;
    byId('filter-text').textContent = shown === null ? '' : 'Showing archive ' + shown;
  }

  // ---- Treemaps on a canvas: the layout from d3-hierarchy, the drawing here.

  function Treemap(canvas, tip, describe, onPick) {
    this.canvas = canvas;
    this.tip = tip;
    this.describe = describe;
    this.onPick = onPick;
    this.leaves = [];
    this.groups = [];
    const self = this;
    canvas.addEventListener('click', function (event) {
      const hit = self.hit(event);
      if (hit) self.onPick(hit.parent.data.key);
    });
    canvas.addEventListener('mousemove', function (event) {
      const hit = self.hit(event);
      if (!hit) {
        tip.hidden = true;
        return;
      }
      tip.textContent = self.describe(hit);
      tip.hidden = false;
      const box = canvas.getBoundingClientRect();
      tip.style.left = Math.min(event.clientX - box.left + 12, box.width - 300) + 'px';
      tip.style.top = (event.clientY - box.top + 12) + 'px';
    });
    canvas.addEventListener('mouseleave', function () { tip.hidden = true; });
  }

  Treemap.prototype.hit = function (event) {
    const box = this.canvas.getBoundingClientRect();
    const x = event.clientX - box.left;
    const y = event.clientY - box.top;
    for (const leaf of this.leaves)
      if (x >= leaf.x0 && x < leaf.x1 && y >= leaf.y0 && y < leaf.y1) return leaf;
    return null;
  };

  // `groups`: [{key, label, children: [{label, value, colour, ...}]}]
  Treemap.prototype.draw = function (groups, selectedKey) {
    const canvas = this.canvas;
    const box = canvas.getBoundingClientRect();
    const width = Math.max(200, Math.floor(box.width || 800));
    const height = Math.max(120, Math.floor(box.height || 460));
    const ratio = window.devicePixelRatio || 1;
    canvas.width = width * ratio;
    canvas.height = height * ratio;
    const g = canvas.getContext('2d');
    g.setTransform(ratio, 0, 0, ratio, 0, 0);
    g.clearRect(0, 0, width, height);
    const root = d3.hierarchy({ children: groups })
      .sum(function (d) { return d.children ? 0 : d.value; })
      .sort(function (a, b) { return b.value - a.value; });
    d3.treemap().tile(d3.treemapSquarify).size([width, height])
      .paddingInner(1).paddingOuter(1).paddingTop(function (node) {
        return node.depth === 1 && node.y1 - node.y0 > 40 && node.x1 - node.x0 > 60 ? 15 : 1;
      })(root);
    this.leaves = root.leaves().filter(function (leaf) { return leaf.depth === 2; });
    const archives = root.children || [];
    g.font = '11px system-ui, sans-serif';
    g.textBaseline = 'top';
    for (const node of archives) {
      const dim = selectedKey !== null && node.data.key !== selectedKey;
      g.globalAlpha = dim ? 0.22 : 1;
      g.fillStyle = '#3b4252';
      g.fillRect(node.x0, node.y0, node.x1 - node.x0, node.y1 - node.y0);
      for (const leaf of node.children || []) {
        g.fillStyle = leaf.data.colour;
        g.fillRect(leaf.x0, leaf.y0, leaf.x1 - leaf.x0, leaf.y1 - leaf.y0);
        if (leaf.x1 - leaf.x0 > 70 && leaf.y1 - leaf.y0 > 16) {
          g.fillStyle = 'rgba(0,0,0,0.75)';
          this.label(g, leaf.data.label, leaf.x0 + 3, leaf.y0 + 2, leaf.x1 - leaf.x0 - 6);
        }
      }
      if (node.x1 - node.x0 > 60 && node.y1 - node.y0 > 40) {
        g.fillStyle = '#fff';
        this.label(g, node.data.label, node.x0 + 3, node.y0 + 2, node.x1 - node.x0 - 6);
      }
    }
    g.globalAlpha = 1;
    for (const node of archives)
      if (node.data.key === selectedKey) {
        g.strokeStyle = '#2d5fd3';
        g.lineWidth = 3;
        g.strokeRect(node.x0 + 1.5, node.y0 + 1.5, node.x1 - node.x0 - 3, node.y1 - node.y0 - 3);
      }
    canvas.dataset.cells = String(this.leaves.length);
    canvas.dataset.selected = selectedKey === null ? '' : String(selectedKey);
  };

  Treemap.prototype.label = function (g, text, x, y, width) {
    let shown = text;
    while (shown.length > 1 && g.measureText(shown).width > width)
      shown = shown.slice(0, Math.max(1, Math.floor(shown.length * 0.8) - 1));
    if (shown !== text) shown = shown.slice(0, -1) + '\u2026';
    g.fillText(shown, x, y);
  };

  // ---- The report of one content.

  function archiveName(index) {
    return index >= 0 && index < data.archives.length ? data.archives[index].name : '?';
  }

  function renderSummary() {
    const s = data.summary;
    const cards = byId('cards');
    clear(cards);
    if (state.selected !== null) {
      const a = data.archives[state.selected];
      card(cards, a.flag || '\u2013', 'shadow flag', '+ wins over others, - loses to others, \u00b1 both');
      card(cards, count(a.served_keys), 'keys served');
      card(cards, count(a.won.keys), 'keys won over others');
      card(cards, count(a.lost.keys), 'keys lost to others', null, a.lost.keys > 0);
      card(cards, bytes(a.stored_bytes), 'bytes stored', count(a.stored_bytes) + ' bytes');
      card(cards, bytes(a.served_bytes), 'bytes served', count(a.served_bytes) + ' bytes');
      card(cards, percent(a.stored_bytes - a.served_bytes, a.stored_bytes), 'stored but not served', null,
        a.served_bytes < a.stored_bytes);
      card(cards, count(a.fallback_in_use), 'fallback copies in use');
    } else {
      card(cards, count(s.archives_mounted), 'archives mounted');
      card(cards, count(s.skipped), 'left out by the mount', 'archives that could not be opened or expose no namespace, and entries that only look like archives (listed below)', s.skipped > 0);
      card(cards, count(s.keys_served), 'keys served');
      card(cards, count(s.copies_hidden), 'copies hidden', 'copies that no lookup returns');
      card(cards, count(s.fallback_in_use), 'fallback copies in use');
      card(cards, bytes(s.stored_bytes), 'bytes stored', count(s.stored_bytes) + ' bytes');
      card(cards, bytes(s.served_bytes), 'bytes served', count(s.served_bytes) + ' bytes');
      card(cards, count(s.dead_weight_archives), 'dead-weight archives', 'archives that serve nothing',
        s.dead_weight_archives > 0);
    }
    const table = byId('namespaces');
    clear(table);
    header(table, [{ className: 'name', text: 'namespace' }, 'keys served', 'copies hidden',
      'fallback in use', 'bytes stored', 'bytes served', 'served share']);
    const body = el('tbody');
    if (state.selected !== null) {
      for (const cell of data.archives[state.selected].namespaces)
        body.appendChild(row([named(cell.namespace === null ? '(other namespaces)' : cell.namespace),
          c(cell.served_keys), c(cell.hidden_copies), c(cell.fallback_in_use), b(cell.stored_bytes),
          b(cell.served_bytes), { text: percent(cell.served_bytes, cell.stored_bytes) }]));
    } else {
      for (const ns of data.namespaces)
        body.appendChild(row([named(ns.namespace), c(ns.keys_served), c(ns.copies_hidden),
          c(ns.fallback_in_use), b(ns.stored_bytes), b(ns.served_bytes),
          { text: percent(ns.served_bytes, ns.stored_bytes) }]));
    }
    table.appendChild(body);
    const skipped = byId('skipped');
    clear(skipped);
    if (data.skipped.length > 0) {
      skipped.appendChild(el('h3', null, 'Left out by the mount'));
      const list = el('ul');
      for (const warning of data.skipped) list.appendChild(el('li', null, warning));
      skipped.appendChild(list);
    }
  }

  function flagCell(flag) {
    const className = flag === '+' ? 'flag plus' : flag === '-' ? 'flag minus' : flag ? 'flag both' : 'flag';
    return { className: className, text: flag === '-' ? '\u2212' : flag };
  }

  function renderArchives() {
    const table = byId('archives');
    clear(table);
    header(table, ['mount order', { className: 'name', text: 'archive' }, 'flag', 'keys alone', 'keys won',
      'bytes won', 'keys lost', 'bytes lost', 'bytes stored', 'bytes hidden']);
    const body = el('tbody');
    // All of them in mount order; past MAX_ROWS, those that cost most: dead weight first,
    // then by bytes hidden.
    let shown = data.archives.map(function (a, i) { return i; });
    const note = byId('archives-order');
    if (shown.length > MAX_ROWS) {
      shown.sort(function (x, y) {
        const a = data.archives[x];
        const b = data.archives[y];
        if (a.dead_weight !== b.dead_weight) return a.dead_weight ? -1 : 1;
        return (a.dead_weight ? b.stored_bytes - a.stored_bytes : b.hidden_bytes - a.hidden_bytes) || x - y;
      });
      shown = shown.slice(0, MAX_ROWS);
      note.textContent = 'The ' + count(MAX_ROWS) + ' archives that cost most: dead weight first, ' +
        'then by bytes hidden.';
    } else {
      note.textContent = 'In mount order: the first archive wins.';
    }
    if (state.selected !== null && shown.indexOf(state.selected) < 0) shown.push(state.selected);
    for (const i of shown) {
      const a = data.archives[i];
      let className = 'clickable';
      if (a.dead_weight) className += ' dead';
      if (i === state.selected) className += ' selected';
      const tr = row([c(i + 1), named(a.name), flagCell(a.flag), c(a.alone.keys), c(a.won.keys),
        b(a.won.bytes), c(a.lost.keys), b(a.lost.bytes), b(a.stored_bytes), b(a.hidden_bytes)],
      className);
      tr.dataset.archive = String(i);
      tr.addEventListener('click', function () { select(i); });
      body.appendChild(tr);
    }
    const rest = data.archives.length - shown.length;
    if (rest > 0) {
      let stored = 0;
      let hidden = 0;
      let dead = 0;
      for (let i = 0; i < data.archives.length; ++i)
        if (shown.indexOf(i) < 0) {
          stored += data.archives[i].stored_bytes;
          hidden += data.archives[i].hidden_bytes;
          if (data.archives[i].dead_weight) dead += 1;
        }
      body.appendChild(row([{ text: '' }, named(count(rest) + ' other archives (' + count(dead) +
        ' dead weight)'), { text: '' }, { text: '' }, { text: '' }, { text: '' }, { text: '' },
      { text: '' }, b(stored), b(hidden)], 'others'));
    }
    table.appendChild(body);

    const pairs = byId('pairs');
    clear(pairs);
    let listed = 0;
    for (const p of data.pairs) {
      if (state.selected !== null && p.hider !== state.selected && p.hidden !== state.selected) continue;
      const li = el('li', 'clickable', archiveName(p.hider) + ' hides ' + count(p.keys) +
        (p.keys === 1 ? ' key' : ' keys') + ' (' + bytes(p.bytes) + ') of ' + archiveName(p.hidden));
      li.dataset.hider = String(p.hider);
      li.dataset.hidden = String(p.hidden);
      li.addEventListener('click', function () { select(p.hider); });
      pairs.appendChild(li);
      listed += 1;
    }
    if (data.other_pairs.pairs > 0)
      pairs.appendChild(el('li', 'others', count(data.other_pairs.pairs) + ' other pairs: ' +
        count(data.other_pairs.keys) + ' keys (' + bytes(data.other_pairs.bytes) + ')'));
    if (listed === 0 && data.other_pairs.pairs === 0)
      pairs.appendChild(el('li', 'others', state.selected === null
        ? 'No archive hides another\u2019s keys.' : 'This archive neither hides nor is hidden.'));
  }

  let layersTreemap = null;

  function renderTreemap() {
    if (!layersTreemap)
      layersTreemap = new Treemap(byId('treemap'), byId('tip'), function (leaf) {
        const cell = leaf.data.cell;
        return leaf.parent.data.label + '\n' + leaf.data.label + '\nstored ' + bytes(cell.stored_bytes) +
          ', served ' + bytes(cell.served_bytes) + '\nnot served: ' +
          percent(cell.hidden_bytes, cell.stored_bytes);
      }, select);
    const groups = [];
    data.archives.forEach(function (a, i) {
      const children = [];
      for (const cell of a.namespaces)
        if (cell.stored_bytes > 0)
          children.push({
            label: cell.namespace === null ? '(other namespaces)' : cell.namespace,
            value: cell.stored_bytes,
            colour: unservedColour(cell.hidden_bytes / cell.stored_bytes),
            cell: cell,
          });
      if (children.length > 0) groups.push({ key: i, label: a.name, children: children });
    });
    layersTreemap.draw(groups, state.selected);
    const legend = byId('legend');
    const g = legend.getContext('2d');
    for (let x = 0; x < legend.width; ++x) {
      g.fillStyle = unservedColour(x / (legend.width - 1));
      g.fillRect(x, 0, 1, legend.height);
    }
  }

  function renderBars() {
    const table = byId('bars');
    clear(table);
    header(table, [{ className: 'name', text: 'archive' }, 'bytes stored', 'bytes served',
      'served share', 'ratio', { className: 'bars', text: 'stored / served' }]);
    const body = el('tbody');
    let order = data.archives.map(function (a, i) { return i; });
    order.sort(function (x, y) { return data.archives[y].stored_bytes - data.archives[x].stored_bytes; });
    if (state.selected !== null) order = [state.selected];
    const top = order.slice(0, MAX_BARS);
    const widest = top.reduce(function (m, i) { return Math.max(m, data.archives[i].stored_bytes); }, 1);
    for (const i of top) {
      const a = data.archives[i];
      const bars = el('div');
      const stored = el('div', 'bar stored');
      stored.style.width = (100 * a.stored_bytes / widest) + '%';
      const served = el('div', 'bar served');
      served.style.width = (100 * a.served_bytes / widest) + '%';
      bars.appendChild(stored);
      bars.appendChild(served);
      const tr = row([named(a.name), b(a.stored_bytes), b(a.served_bytes),
        { text: percent(a.served_bytes, a.stored_bytes) },
        { text: a.served_bytes ? (a.served_size / a.served_bytes).toFixed(2) + '\u00d7' : '-',
          title: 'served size over stored size' },
        { className: 'bars', node: bars }], i === state.selected ? 'clickable selected' : 'clickable');
      tr.dataset.archive = String(i);
      tr.addEventListener('click', function () { select(i); });
      body.appendChild(tr);
    }
    if (order.length > top.length) {
      let stored = 0;
      let served = 0;
      for (const i of order.slice(top.length)) {
        stored += data.archives[i].stored_bytes;
        served += data.archives[i].served_bytes;
      }
      body.appendChild(row([named(count(order.length - top.length) + ' other archives'), b(stored),
        b(served), { text: percent(served, stored) }, { text: '' }, { text: '' }], 'others'));
    }
    table.appendChild(body);
  }

  const FINDING_TITLES = {
    'size': 'Hidden copies of another size than the winner',
    'type_id': 'Hidden copies with another type_id',
    'storage_id': 'Hidden copies with another storage_id',
    'flags': 'Hidden copies with other flag bits',
    'span out of order': 'Spans whose ids descend (lookups may miss keys)',
    'index unreadable': 'Index blocks that could not be read',
    'error': 'verify: errors',
    'warning': 'verify: warnings',
  };

  function renderFindings() {
    const box = byId('finding-lists');
    clear(box);
    let any = false;
    for (const f of data.findings) {
      if (f.count === 0) continue;
      any = true;
      const part = el('div', 'finding');
      const title = el('h3', null, FINDING_TITLES[f.kind] || f.kind);
      title.appendChild(el('span', 'count', '  ' + count(f.count)));
      part.appendChild(title);
      const list = el('ul');
      let listed = 0;
      for (const item of f.first) {
        if (typeof item === 'string') {
          if (state.selected !== null && item.indexOf(archiveName(state.selected)) !== 0) continue;
          list.appendChild(el('li', null, item));
        } else {
          if (state.selected !== null && item.winner !== state.selected && item.hidden !== state.selected)
            continue;
          const li = el('li', null, item.key + ': served from ' + archiveName(item.winner) + ' (' +
            count(item.winner_size) + ' bytes), hidden in ' + archiveName(item.hidden) + ' (' +
            count(item.hidden_size) + ' bytes)');
          li.dataset.winner = String(item.winner);
          li.dataset.hidden = String(item.hidden);
          list.appendChild(li);
        }
        listed += 1;
      }
      part.appendChild(list);
      const rest = f.count - f.first.length;
      if (rest > 0) part.appendChild(el('p', 'none', count(rest) + ' more not listed'));
      else if (listed === 0) part.appendChild(el('p', 'none', 'None of those listed involve this archive.'));
      box.appendChild(part);
    }
    if (!any)
      box.appendChild(el('p', 'none', data.summary.verified
        ? 'Nothing found, verify included.' : 'Nothing found. (Run with --verify to check every entry too.)'));
  }

  // ---- The comparison of two contents.

  const KINDS = [
    { key: 'added', label: 'added', colour: '#3a8f5a' },
    { key: 'removed', label: 'removed', colour: '#c8402b' },
    { key: 'changed', label: 'changed', colour: '#e0a526' },
    { key: 'moved', label: 'moved', colour: '#4f7fd9' },
  ];

  let diffTreemap = null;

  function renderCompare() {
    const cards = byId('diff-cards');
    clear(cards);
    let t = data.totals;
    if (state.selected !== null) {
      // The selected archive's rows, summed.
      t = {};
      for (const kind of KINDS) t[kind.key] = { keys: 0, bytes: 0 };
      for (const r of data.rows)
        if (r.archive === state.selected)
          for (const kind of KINDS) {
            t[kind.key].keys += r[kind.key].keys;
            t[kind.key].bytes += r[kind.key].bytes;
          }
    }
    for (const kind of KINDS)
      card(cards, count(t[kind.key].keys), 'keys ' + kind.label + ' (' + bytes(t[kind.key].bytes) + ')');
    if (state.selected === null) card(cards, count(data.summary.unchanged), 'keys unchanged');
    const legend = byId('diff-legend');
    clear(legend);
    for (const kind of KINDS.filter(function (k) { return k.key !== 'removed'; })) {
      const item = el('span');
      const swatch = el('span', 'swatch');
      swatch.style.background = kind.colour;
      item.appendChild(swatch);
      item.appendChild(document.createTextNode(kind.label));
      legend.appendChild(item);
    }
    if (!diffTreemap)
      diffTreemap = new Treemap(byId('diff-treemap'), byId('diff-tip'), function (leaf) {
        const r = leaf.data.row;
        return r.archive + '\n' + r.namespace + '\nadded ' + count(r.added.keys) + ', changed ' +
          count(r.changed.keys) + ', moved ' + count(r.moved.keys) + ', removed ' + count(r.removed.keys);
      }, select);
    const groups = new Map();
    for (const r of data.rows) {
      const value = r.added.bytes + r.changed.bytes + r.moved.bytes;
      if (value <= 0) continue;
      let main = KINDS[0];
      for (const kind of KINDS)
        if (kind.key !== 'removed' && r[kind.key].bytes > r[main.key].bytes) main = kind;
      if (!groups.has(r.archive)) groups.set(r.archive, { key: r.archive, label: r.archive, children: [] });
      groups.get(r.archive).children.push({ label: r.namespace, value: value, colour: main.colour, row: r });
    }
    diffTreemap.draw(Array.from(groups.values()), state.selected);

    const table = byId('diff-table');
    clear(table);
    header(table, [{ className: 'name', text: 'archive' }, { className: 'name', text: 'namespace' },
      'added', 'bytes added', 'removed', 'bytes removed', 'changed', 'bytes changed by', 'moved']);
    const body = el('tbody');
    let shown = 0;
    for (const r of data.rows) {
      if (state.selected !== null && r.archive !== state.selected) continue;
      if (shown >= MAX_ROWS) break;
      const tr = row([named(r.archive), named(r.namespace), c(r.added.keys), b(r.added.bytes),
        c(r.removed.keys), b(r.removed.bytes), c(r.changed.keys), b(r.changed_bytes_delta),
        c(r.moved.keys)], r.archive === state.selected ? 'clickable selected' : 'clickable');
      tr.dataset.archive = r.archive;
      tr.addEventListener('click', function () { select(r.archive); });
      body.appendChild(tr);
      shown += 1;
    }
    const o = data.other_rows;
    if (state.selected === null && (o.rows > 0 || data.rows.length > shown)) {
      body.appendChild(row([named(count(o.rows + data.rows.length - shown) + ' other rows'),
        named(''), c(o.added.keys), b(o.added.bytes), c(o.removed.keys), b(o.removed.bytes),
        c(o.changed.keys), b(o.changed_bytes_delta), c(o.moved.keys)], 'others'));
    }
    if (data.rows.length === 0)
      body.appendChild(row([named('The two contents serve the same keys from the same archives.')], 'others'));
    table.appendChild(body);
  }

  // ---- Putting it together.

  function render() {
    renderFilter();
    if (data.kind === 'layers') {
      renderSummary();
      renderArchives();
      renderTreemap();
      renderBars();
      renderFindings();
    } else {
      renderCompare();
    }
  }

  function showView() {
    // #view=NAME shows that view alone; no element bears the name, so nothing scrolls to it.
    // &select=N (or a name of the comparison) opens it filtered on that archive.
    const parts = location.hash.replace(/^#/, '').split('&');
    const wanted = parts[0].replace(/^view=/, '');
    for (const part of parts.slice(1))
      if (part.indexOf('select=') === 0) {
        const value = decodeURIComponent(part.slice('select='.length));
        const index = Number(value);
        if (data.kind !== 'layers') state.selected = value;
        else if (Number.isInteger(index) && index >= 0 && index < data.archives.length) state.selected = index;
      }
    for (const section of document.querySelectorAll('main section')) {
      const kindMatches = section.dataset.view === data.kind;
      section.hidden = !kindMatches || (wanted !== '' && wanted !== 'all' && section.id !== wanted);
    }
    // One view shown alone starts at the top, under the header, not scrolled to its anchor.
    window.scrollTo(0, 0);
  }

  function buildHeader() {
    if (data.kind === 'layers') {
      byId('title').textContent = 'qra report: ' + data.mounted_from;
      byId('subtitle').textContent = count(data.summary.archives_mounted) + ' archives, ' +
        count(data.summary.keys_served) + ' keys served, ' + bytes(data.summary.stored_bytes) + ' stored';
    } else {
      byId('title').textContent = 'qra report: ' + data.old + ' \u2192 ' + data.new;
      byId('subtitle').textContent = count(data.summary.old_archives) + ' archives before, ' +
        count(data.summary.new_archives) + ' after';
    }
    const nav = byId('nav');
    const views = data.kind === 'layers'
      ? [['all', 'All views'], ['summary', 'Summary'], ['shadows', 'Who shadows whom'],
        ['bytes', 'Where the bytes are'], ['findings', 'Findings']]
      : [['compare', 'Comparison']];
    for (const view of views) {
      const link = el('a', null, view[1]);
      link.href = '#view=' + view[0];
      nav.appendChild(link);
    }
    byId('filter-clear').addEventListener('click', function () {
      state.selected = null;
      render();
    });
    window.addEventListener('hashchange', function () {
      showView();
      render();
      window.scrollTo(0, 0);
    });
    window.addEventListener('resize', render);
  }

  // Clicks an archive as a person would, checks that every view followed, and clears the
  // filter again: the outcome goes into body's data-selfcheck.
  function selfCheck() {
    const problems = [];
    const chosen = state.selected;
    state.selected = null;
    render();
    const click = function (node) {
      node.dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true }));
    };
    if (data.kind === 'layers' && data.archives.length > 0) {
      // An archive of the first pair when the table lists it, else the first archive listed.
      const rowOf = function (i) {
        return document.querySelector('#archives tr[data-archive="' + i + '"]');
      };
      let targetRow = null;
      for (const p of data.pairs.slice(0, 1))
        targetRow = rowOf(p.hidden) || rowOf(p.hider);
      targetRow = targetRow || document.querySelector('#archives tr[data-archive]');
      const target = Number(targetRow.dataset.archive);
      click(targetRow);
      const selected = document.querySelectorAll('#archives tr.selected');
      if (selected.length !== 1 || selected[0].dataset.archive !== String(target))
        problems.push('the archive row is not the one selected');
      for (const li of document.querySelectorAll('#pairs li[data-hider]'))
        if (li.dataset.hider !== String(target) && li.dataset.hidden !== String(target))
          problems.push('a pair of other archives is shown');
      for (const li of document.querySelectorAll('#finding-lists li[data-winner]'))
        if (li.dataset.winner !== String(target) && li.dataset.hidden !== String(target))
          problems.push('a finding of other archives is shown');
      if (byId('treemap').dataset.selected !== String(target))
        problems.push('the treemap does not show the selection');
      if (byId('filter-text').textContent.indexOf(data.archives[target].name) < 0)
        problems.push('the filter does not name the archive');
      const bars = document.querySelectorAll('#bars tbody tr');
      if (bars.length !== 1 || bars[0].dataset.archive !== String(target))
        problems.push('the byte bars are not filtered');
      click(byId('filter-clear'));
      if (document.querySelectorAll('#archives tr.selected').length !== 0)
        problems.push('clearing the filter left a selection');
      document.body.dataset.selfcheckArchive = data.archives[target].name;
    } else if (data.kind === 'diff' && data.rows.length > 0) {
      const target = data.rows[0].archive;
      click(document.querySelector('#diff-table tbody tr.clickable'));
      for (const tr of document.querySelectorAll('#diff-table tbody tr'))
        if (tr.dataset.archive !== target) problems.push('a row of another archive is shown');
      if (byId('diff-treemap').dataset.selected !== target)
        problems.push('the treemap does not show the selection');
      click(byId('filter-clear'));
      if (document.querySelectorAll('#diff-table tr.selected').length !== 0)
        problems.push('clearing the filter left a selection');
      document.body.dataset.selfcheckArchive = target;
    }
    document.body.dataset.selfcheck =
      problems.length === 0 ? 'pass' : 'fail: ' + Array.from(new Set(problems)).join('; ');
    if (chosen !== null) select(chosen);
  }

  const started = performance.now();
  buildHeader();
  showView();
  render();
  document.body.dataset.renderMs = String(Math.round(performance.now() - started));
  selfCheck();
  document.body.dataset.errors = String(errors.length);
  document.body.dataset.ready = 'true';
})();
