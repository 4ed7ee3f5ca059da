// The Kelvora dashboard: a batch run live and steered, and a campaign folder browsed, each
// drawn as one chart per column against the normal twin, fault windows shaded and named.
// What a run is doing (running, paused, ended) is only ever what the server said.
"use strict";

const $ = (id) => document.getElementById(id);

// ---- numbers as people write them -----------------------------------------------------
// Exact values stay in the downloads and the API; the page shows readings to 6 significant
// digits (the precision of the plant's instruments is far coarser) and times to 0.1 h.

const SIGNIFICANT = 6;

// Records carry 2^-52 added to every entry (the console programs' convention), so a zero
// arrives as 2.2e-16; no column's unit has a meaningful value that small.
const ZERO = 1e-15;

function reading(x, digits = SIGNIFICANT) {
  if (x === null || x === undefined || !Number.isFinite(x)) return "–";
  if (Math.abs(x) < ZERO) return "0";
  return String(Number(x.toPrecision(digits)));
}

function hours(t) {
  return String(Math.round(t * 10) / 10);
}

// The numbers with a fraction inside a server's message, cut to readings; whole numbers
// (rows, batch names) stay as they are.
function tidyNumbers(text) {
  return String(text).replace(/(?<![\w.])-?\d+\.\d+(?:e[+-]?\d+)?(?![\w.])/gi, (m) => reading(Number(m)));
}

// Tick texts that tell neighbouring ticks apart: the fewest decimals (or, for very small or
// very large values, the fewest digits in exponent form) that keep every tick distinct.
function tickTexts(u, splits) {
  const values = splits.filter((v) => v !== null && v !== undefined);
  if (values.length === 0) return splits;
  const biggest = Math.max(...values.map(Math.abs));
  const step = values.length > 1 ? Math.abs(values[1] - values[0]) : biggest || 1;
  const exponent = biggest >= 1e6 || (biggest > 0 && biggest < 1e-4);
  for (let digits = 0; digits <= 12; digits++) {
    const texts = splits.map((v) => (v === 0 ? "0" : exponent ? v.toExponential(digits) : v.toFixed(digits)));
    const exact = splits.every((v, i) => Math.abs(Number(texts[i]) - v) <= step * 1e-6);
    if (exact && new Set(texts).size === texts.length) return texts.map((t) => t.replace(/^-0$/, "0"));
  }
  return splits.map((v) => reading(v));
}

// Room for the widest tick text beside a vertical axis (about 7 px a character at 12 px).
function axisSize(u, values) {
  const longest = values ? Math.max(...values.map((v) => String(v).length)) : 4;
  return 16 + 7 * longest;
}

// A series with no spread (all zeros, or one value repeated) is drawn around its value, not
// on a made-up 0 to 100 scale.
const FLAT = 1e-12;  // below any variation a column's unit can show
function rangeAround(u, min, max) {
  if (min === null || max === null) return [0, 1];
  const size = Math.max(Math.abs(min), Math.abs(max));
  if (max - min <= Math.max(FLAT, 1e-9 * size)) {
    const pad = size > FLAT ? size * 0.02 : 1;
    return [min - pad, max + pad];
  }
  return uPlot.rangeNum(min, max, 0.1, true);
}

// A column's name in words: "dissolved_oxygen" → "Dissolved oxygen", "ph" → "pH".
const CHEMICAL = { ph: "pH", co2: "CO₂" };
function inWords(name) {
  const words = name.split("_").map((w) => CHEMICAL[w] || w).join(" ");
  return CHEMICAL[name.split("_")[0]] ? words : words.charAt(0).toUpperCase() + words.slice(1);
}

function titleOf(name, unit) {
  return unit && unit !== name && unit !== CHEMICAL[name] ? `${inWords(name)} (${unit})` : inWords(name);
}

// ---- talking to the server ------------------------------------------------------------

// The token came in the address; the server answered with a cookie that carries it from now
// on, so the address bar need not show it.
if (new URLSearchParams(location.search).has("token")) history.replaceState(null, "", "/");

const LOST_SERVER = "The server does not answer: is kelvora serve still running? Start it again and open the address it prints.";

// An answer the server refused, with its status.
class Refusal extends Error {
  constructor(status, message) {
    super(tidyNumbers(message));
    this.status = status;
  }
}

// A value refused at its field before anything is sent.
class FieldError extends Error {
  constructor(field, message) {
    super(message);
    this.field = field;
  }
}

async function api(path, body) {
  const options = { credentials: "same-origin", headers: {} };
  if (body !== undefined) {
    options.method = "POST";
    options.headers["Content-Type"] = "application/json";
    options.body = JSON.stringify(body);
  }
  let response;
  try {
    response = await fetch(path, options);
  } catch {
    throw new Error(LOST_SERVER);
  }
  let json = null;
  try {
    json = await response.json();
  } catch {
    // a body that is not JSON: said by its status below
  }
  if (!response.ok) throw new Refusal(response.status, (json && json.error) || `${response.status} ${response.statusText}`);
  return json;
}

// The one place for what happened last, success or error; the next success replaces an error.
function say(text, isError) {
  const message = $("message");
  message.textContent = text;
  message.classList.toggle("error", Boolean(isError));
  if (!isError) clearFieldErrors();
}

function markField(field, text) {
  field.setAttribute("aria-invalid", "true");
  let note = field.parentElement.querySelector(".field-error");
  if (!note) {
    note = document.createElement("span");
    note.className = "field-error";
    field.parentElement.appendChild(note);
  }
  note.id ||= `${field.id || field.dataset.key || "field"}-error`;
  note.textContent = text;
  field.setAttribute("aria-describedby", note.id);
  const details = field.closest("details");
  if (details) details.open = true;
  field.focus();
}

function clearFieldErrors() {
  for (const note of document.querySelectorAll(".field-error")) note.remove();
  for (const field of document.querySelectorAll("[aria-invalid]")) {
    field.removeAttribute("aria-invalid");
    field.removeAttribute("aria-describedby");
  }
}

// Runs an action of the user's; an error is said in the message line, and at its field.
function attempt(promise) {
  return promise.catch((error) => {
    say(error.message, true);
    if (error.field) markField(error.field, error.message);
  });
}

// A number typed into `field`: refused, naming the field, when empty or not finite.
function numberIn(field, name) {
  const text = field.value.trim();
  if (text === "") throw new FieldError(field, `${name} is empty: enter a number`);
  const x = Number(text);
  if (!Number.isFinite(x)) throw new FieldError(field, `${name} must be a finite number, not "${text}"`);
  return x;
}

// ---- charts ---------------------------------------------------------------------------

const TIME = 0;
const FAULT = "fault";  // the column of fault labels: drawn as named windows, not as a chart
const SETPOINT_OF = { ph: "ph", temperature: "temperature" };  // columns whose loops have set points
const COLOURS = {
  batch: "#1f4e79", twin: "#7b8794", setpoint: "#c0392b", assay: "#1f4e79",
  fault: "rgba(214, 69, 65, 0.14)", faultText: "#a3231c", held: "rgba(46, 134, 193, 0.16)", heldText: "#1b6a99",
};
const PLOT_HEIGHT = 200;
const AXIS_FONT = "12px system-ui, sans-serif";
const CELL_PADDING = 8;  // the chart cell's padding, both sides

let faultKinds = new Map();  // catalogue id → kind

// Spans of samples whose label is not 0, as [first time, last time, label].
function faultWindows(time, labels) {
  const windows = [];
  let open = null;
  for (let i = 0; i < labels.length; i++) {
    const label = labels[i] || 0;
    if (open && label !== open[2]) { windows.push(open); open = null; }
    if (label !== 0 && !open) open = [time[i], time[i], label];
    if (open) open[1] = i + 1 < time.length ? time[i + 1] : time[i];
  }
  if (open) windows.push(open);
  return windows;
}

// The points of a series that have no neighbour to join (assay results between NaNs): each
// gets a marker, since a line needs two neighbours.
function isolatedPoints(u, seriesIdx, show) {
  if (show) return null;
  const ys = u.data[seriesIdx];
  const idxs = [];
  for (let i = 0; i < ys.length; i++) {
    if (ys[i] === null || ys[i] === undefined) continue;
    const before = i === 0 ? null : ys[i - 1];
    const after = i + 1 === ys.length ? null : ys[i + 1];
    if ((before === null || before === undefined) && (after === null || after === undefined)) idxs.push(i);
  }
  return idxs.length ? idxs : null;
}

// The batch's markers filled, the twin's hollow and larger, so that one never hides the other.
function markers(colour, hollow) {
  return { show: false, filter: isolatedPoints, size: hollow ? 10 : 7, width: 1.5, stroke: colour, fill: hollow ? "transparent" : colour };
}

// The sample the cursor reads for a series: the nearest with a value, so that between two
// assay results the cursor shows the nearer one.
function nearestReading(u, seriesIdx, closest) {
  const ys = u.data[seriesIdx];
  if (closest === null || closest === undefined || ys[closest] !== null) return closest;
  for (let d = 1; d < ys.length; d++) {
    if (closest - d >= 0 && ys[closest - d] !== null && ys[closest - d] !== undefined) return closest - d;
    if (closest + d < ys.length && ys[closest + d] !== null && ys[closest + d] !== undefined) return closest + d;
  }
  return closest;
}

// Shades and names a window [t0, t1] of a chart.
function drawWindow(u, t0, t1, fill, textColour, text) {
  const ctx = u.ctx;
  const x0 = Math.max(u.valToPos(t0, "x", true), u.bbox.left);
  const x1 = Math.min(u.valToPos(t1, "x", true), u.bbox.left + u.bbox.width);
  if (x1 < u.bbox.left || x0 > u.bbox.left + u.bbox.width) return;
  ctx.fillStyle = fill;
  ctx.fillRect(x0, u.bbox.top, Math.max(x1 - x0, 1), u.bbox.height);
  ctx.fillStyle = textColour;
  ctx.fillText(text, x0 + 3 * devicePixelRatio, u.bbox.top + 12 * devicePixelRatio);
}

// Fault windows (named by their kind) and inputs held by hand, behind the curves.
function windowsPlugin(set, column) {
  return {
    hooks: {
      drawClear: (u) => {
        const ctx = u.ctx;
        ctx.save();
        ctx.beginPath();
        ctx.rect(u.bbox.left, u.bbox.top, u.bbox.width, u.bbox.height);
        ctx.clip();
        ctx.font = `${11 * devicePixelRatio}px system-ui, sans-serif`;
        ctx.textAlign = "left";  // the axes leave it as their ticks needed
        ctx.textBaseline = "alphabetic";
        for (const [t0, t1, label] of set.windows) {
          drawWindow(u, t0, t1, COLOURS.fault, COLOURS.faultText, faultKinds.get(label) || `fault ${label}`);
        }
        const last = set.lastTime();
        for (const hold of set.held.filter((h) => h.column === column)) {
          drawWindow(u, hold.from, hold.to ?? last, COLOURS.held, COLOURS.heldText, `held at ${reading(hold.value)}`);
        }
        ctx.restore();
      },
    },
  };
}

// The value shown beside a series' name while the cursor is on a chart.
function legendValue(u, v) {
  return v === null || v === undefined ? "–" : reading(v, 5);
}

// One chart per column but time and the fault labels, all fed from one table of columns.
class ChartSet {
  constructor(container, syncKey) {
    this.container = container;
    this.syncKey = syncKey;
    this.charts = [];
    this.table = null;
    this.windows = [];
    this.held = [];       // {column, value, from, to} of inputs held by hand
    this.overlay = true;  // the twin drawn
    this.pending = false;
    // Charts fill their cells, and follow them when the window changes size.
    new ResizeObserver(() => this.fit()).observe(container);
  }

  // `table`: {columns, units, data: [column arrays], twin: [column arrays] | null,
  // setpoints: {ph: [], temperature: []} | null, span: [t0, t1] | null (a fixed time axis)}.
  show(table) {
    this.clear();
    this.table = table;
    this.held = [];
    for (let c = 1; c < table.columns.length; c++) {
      if (table.columns[c] !== FAULT) this.charts.push(this.makeChart(c));
    }
    this.refresh();
  }

  clear() {
    for (const chart of this.charts) chart.plot.destroy();
    this.charts = [];
    this.table = null;
    this.container.replaceChildren();
    this.container.dataset.faultWindows = "0";
  }

  makeChart(c) {
    const table = this.table;
    const name = table.columns[c];
    const unit = table.units[c] || "";
    const cell = document.createElement("figure");
    cell.className = "chart";
    cell.dataset.column = name;
    const caption = document.createElement("figcaption");
    const title = document.createElement("span");
    title.className = "chart-title";
    title.textContent = titleOf(name, unit);
    const summary = document.createElement("span");
    summary.className = "chart-summary";
    caption.append(title, summary);
    const plotBox = document.createElement("div");
    plotBox.setAttribute("aria-hidden", "true");  // the caption says it in words
    cell.append(caption, plotBox);
    this.container.appendChild(cell);

    const kinds = ["batch"];
    const series = [
      { label: "time (h)", value: (u, v) => (v === null || v === undefined ? "–" : hours(v)) },
      { label: "batch", stroke: COLOURS.batch, width: 1.5, value: legendValue, points: markers(COLOURS.assay, false) },
    ];
    if (table.twin && table.twin[c]) {
      kinds.push("twin");
      series.push({ label: "normal twin", stroke: COLOURS.twin, dash: [6, 4], width: 1.2, show: this.overlay,
                    value: legendValue, points: markers(COLOURS.twin, true) });
    }
    const setpoint = table.setpoints ? SETPOINT_OF[name] : undefined;
    if (setpoint) {
      kinds.push("setpoint");
      series.push({ label: "set point", stroke: COLOURS.setpoint, dash: [2, 3], value: legendValue });
    }
    const span = table.span;
    const plot = new uPlot({
      width: this.widthOf(cell), height: PLOT_HEIGHT,
      scales: { x: { time: false, range: span ? () => span : undefined }, y: { range: rangeAround } },
      series,
      // The unit is in the title: the vertical axis keeps its width for the curves.
      axes: [{ label: "time (h)", values: tickTexts, labelSize: 18, font: AXIS_FONT, labelFont: AXIS_FONT },
             { values: tickTexts, size: axisSize, font: AXIS_FONT }],
      plugins: [windowsPlugin(this, name)],
      legend: { live: true },
      cursor: { sync: { key: this.syncKey }, dataIdx: nearestReading },
    }, this.dataOf(c, kinds), plotBox);
    return { plot, column: c, name, unit, kinds, cell, summary };
  }

  widthOf(cell) {
    return Math.max(200, Math.floor(cell.clientWidth - 2 * CELL_PADDING));
  }

  fit() {
    for (const chart of this.charts) {
      const width = this.widthOf(chart.cell);
      if (width !== chart.plot.width) chart.plot.setSize({ width, height: PLOT_HEIGHT });
    }
  }

  dataOf(c, kinds) {
    const t = this.table;
    return [t.data[TIME], ...kinds.map((kind) => (kind === "batch" ? t.data[c]
      : kind === "twin" ? t.twin[c] : t.setpoints[SETPOINT_OF[t.columns[c]]]))];
  }

  lastTime() {
    const time = this.table ? this.table.data[TIME] : [];
    return time.length ? time[time.length - 1] : 0;
  }

  // Redraws at most once a frame, however fast the samples come.
  refresh() {
    if (this.pending) return;
    this.pending = true;
    requestAnimationFrame(() => {
      this.pending = false;
      if (!this.table) return;
      const faultColumn = this.table.columns.indexOf(FAULT);
      this.windows = faultColumn < 0 ? [] : faultWindows(this.table.data[TIME], this.table.data[faultColumn]);
      this.container.dataset.faultWindows = String(this.windows.length);
      for (const chart of this.charts) {
        chart.plot.setData(this.dataOf(chart.column, chart.kinds));
        chart.summary.textContent = this.summaryOf(chart);
      }
    });
  }

  // The chart in words: its last reading (an assay's last result), and the twin's.
  summaryOf(chart) {
    const t = this.table;
    const time = t.data[TIME];
    const values = t.data[chart.column];
    let i = values.length - 1;
    while (i >= 0 && (values[i] === null || values[i] === undefined)) i--;
    if (i < 0) return "no reading yet";
    let text = `last ${reading(values[i])} ${chart.unit} at ${hours(time[i])} h`;
    if (chart.kinds.includes("twin") && this.overlay) {
      const twin = t.twin[chart.column];
      let j = Math.min(i, twin.length - 1);
      while (j >= 0 && (twin[j] === null || twin[j] === undefined)) j--;
      if (j >= 0) text += `, twin ${reading(twin[j])}` + (j !== i ? ` at ${hours(time[j])} h` : "");
    }
    return text;
  }

  setOverlay(on) {
    this.overlay = on;
    for (const chart of this.charts) {
      const at = chart.kinds.indexOf("twin");
      if (at >= 0) chart.plot.setSeries(at + 1, { show: on });
    }
    this.refresh();
  }

  // The shown columns as tab-separated text, numbers as JavaScript writes them (the shortest
  // text that reads back to the same double), the twin's and the set points after them.
  tsv() {
    const t = this.table;
    const names = [...t.columns];
    const columns = [...t.data];
    if (t.twin && this.overlay) {
      for (let c = 1; c < t.twin.length; c++) {
        if (t.twin[c]) { names.push(`twin_${t.columns[c]}`); columns.push(t.twin[c]); }
      }
    }
    if (t.setpoints) {
      for (const [name, values] of Object.entries(t.setpoints)) { names.push(`${name}_setpoint`); columns.push(values); }
    }
    const lines = [names.join("\t")];
    for (let r = 0; r < columns[0].length; r++) {
      lines.push(columns.map((column) => (column[r] === null || column[r] === undefined ? "NaN" : String(column[r]))).join("\t"));
    }
    return lines.join("\n") + "\n";
  }

  // Every chart on one canvas, under a heading (`heading`: what was run) and a legend.
  png(heading) {
    const ratio = devicePixelRatio;
    const columns = 3;
    const first = this.charts[0].plot.ctx.canvas;
    const w = first.width, h = first.height;
    const captionHeight = 22 * ratio, headHeight = 56 * ratio;
    const canvas = document.createElement("canvas");
    canvas.width = w * columns;
    canvas.height = headHeight + (h + captionHeight) * Math.ceil(this.charts.length / columns);
    const ctx = canvas.getContext("2d");
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, canvas.width, canvas.height);
    ctx.fillStyle = "#1d232b";
    ctx.font = `bold ${15 * ratio}px sans-serif`;
    ctx.fillText(heading, 8 * ratio, 20 * ratio);
    this.drawLegend(ctx, 8 * ratio, 42 * ratio, ratio);
    this.charts.forEach((chart, i) => {
      const x = (i % columns) * w, y = headHeight + Math.floor(i / columns) * (h + captionHeight);
      ctx.fillStyle = "#1d232b";
      ctx.font = `${13 * ratio}px sans-serif`;
      ctx.fillText(`${chart.cell.querySelector(".chart-title").textContent}: ${chart.summary.textContent}`, x + 8 * ratio, y + 16 * ratio);
      ctx.drawImage(chart.plot.ctx.canvas, x, y + captionHeight);
    });
    return canvas.toDataURL("image/png");
  }

  // The legend of what the charts draw, and only that.
  drawLegend(ctx, x, y, ratio) {
    const t = this.table;
    const entries = [["batch", COLOURS.batch, []]];
    if (t.twin && this.overlay) entries.push(["normal twin", COLOURS.twin, [6, 4]]);
    if (t.setpoints) entries.push(["set point", COLOURS.setpoint, [2, 3]]);
    if (this.charts.some((c) => isolatedPoints(c.plot, 1, false))) entries.push(["assay result", COLOURS.assay, "point"]);
    if (this.windows.length) entries.push(["fault window", COLOURS.fault, "box"]);
    if (this.held.length) entries.push(["input held by hand", COLOURS.held, "box"]);
    ctx.font = `${12 * ratio}px sans-serif`;
    ctx.lineWidth = 1.5 * ratio;
    for (const [label, colour, style] of entries) {
      drawSwatch(ctx, x, y - 3 * ratio, ratio, colour, style);
      ctx.fillStyle = "#1d232b";
      ctx.fillText(label, x + 28 * ratio, y);
      x += (40 + 7 * label.length) * ratio;
    }
  }
}

// A legend's sample of a line (its dash pattern), a point or a shaded box, 22 px wide,
// centred on `y`.
function drawSwatch(ctx, x, y, ratio, colour, style) {
  ctx.strokeStyle = ctx.fillStyle = colour;
  if (style === "box") {
    ctx.fillRect(x, y - 6 * ratio, 22 * ratio, 12 * ratio);
    return;
  }
  ctx.beginPath();
  if (style === "point") {
    ctx.arc(x + 11 * ratio, y, 3.5 * ratio, 0, 2 * Math.PI);
    ctx.fill();
    return;
  }
  ctx.setLineDash(style.map((d) => d * ratio));
  ctx.moveTo(x, y);
  ctx.lineTo(x + 22 * ratio, y);
  ctx.stroke();
  ctx.setLineDash([]);
}

function download(name, href) {
  const link = document.createElement("a");
  link.href = href;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
}

function downloadText(name, text) {
  const url = URL.createObjectURL(new Blob([text], { type: "text/tab-separated-values" }));
  download(name, url);
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// How a fault reads: its kind and target, and when it acted, "since" while it still does.
function faultText(fault, lastTime, stillRunning) {
  const what = fault.kind + (fault.target ? ` on ${fault.target}` : "") +
    (fault.magnitude !== null && fault.magnitude !== undefined ? ` (${reading(fault.magnitude)})` : "");
  const start = hours(fault.start);
  if (fault.end === null || fault.end === undefined || fault.end >= lastTime) {
    return stillRunning ? `${what} since ${start} h` : `${what} from ${start} h to the end`;
  }
  if (fault.end <= fault.start) return `${what} at ${start} h, ended before it acted`;
  return `${what} from ${start} h to ${hours(fault.end)} h`;
}

// ---- the configuration form -----------------------------------------------------------

const form = $("config-form");

function buildForm(schema, defaults) {
  form.replaceChildren();
  for (const table of schema) {
    const fieldset = document.createElement("fieldset");
    const legend = document.createElement("legend");
    legend.textContent = `[${table.table}]`;
    legend.title = table.help;
    fieldset.appendChild(legend);
    for (const key of table.keys) {
      const value = defaults[table.table] ? defaults[table.table][key.key] : key.default;
      const label = document.createElement("label");
      label.textContent = key.key + " ";
      let input;
      if (key.choices) {
        input = document.createElement("select");
        for (const choice of key.choices) input.add(new Option(choice, choice));
        input.value = value;
      } else if (typeof key.default === "boolean") {
        input = document.createElement("input");
        input.type = "checkbox";
        input.checked = value;
      } else {
        input = document.createElement("input");
        input.type = "number";
        input.step = "any";
        input.value = String(value);
      }
      input.dataset.table = table.table;
      input.dataset.key = key.key;
      input.dataset.kind = key.choices ? "choice" : typeof key.default;
      label.appendChild(input);
      const help = document.createElement("div");
      help.className = "field-help";
      help.textContent = `${key.help}; default ${key.default}; ${key.allowed}`;
      label.appendChild(help);
      fieldset.appendChild(label);
    }
    form.appendChild(fieldset);
  }
}

function formConfiguration() {
  const configuration = {};
  for (const input of form.querySelectorAll("[data-key]")) {
    const table = (configuration[input.dataset.table] ||= {});
    const key = input.dataset.key;
    if (input.dataset.kind === "boolean") table[key] = input.checked;
    else if (input.dataset.kind === "number") table[key] = numberIn(input, `${input.dataset.table}.${key}`);
    else table[key] = input.value;
  }
  return configuration;
}

// The field a server's refusal names ("batch.time: ..."), if the form has it.
function fieldNamed(message) {
  for (const input of form.querySelectorAll("[data-key]")) {
    if (message.includes(`${input.dataset.table}.${input.dataset.key}:`)) return input;
  }
  return null;
}

// ---- a live run -----------------------------------------------------------------------

// The inputs an operator can hold, with their units; each is drawn on the chart of its column.
const HELD_INPUTS = [
  ["feed_rate", "L/h"], ["aeration", "L/h"], ["agitator_power", "W"],
  ["water_flow", "L/h, above 0 cold, below 0 hot"], ["acid_flow", "L/h"], ["base_flow", "L/h"],
];

// The column and the plant capacity (a key of the [plant] table) a held value acts on.
function heldColumn(name, value) {
  if (name !== "water_flow") return name;
  return value < 0 ? "hot_water_flow" : "cold_water_flow";
}

const runCharts = new ChartSet($("run-charts"), "run");
const live = {
  id: null, source: null, paused: false, ended: true, endText: "",
  intervals: 0, dt: 0, faults: [], held: {}, seed: null, plant: null,
};

function runningNow() {
  return live.id !== null && !live.ended;
}

function setRunButtons() {
  const running = runningNow();
  $("pause").disabled = !running;
  $("pause").textContent = live.paused ? "Resume" : "Pause";
  $("step").disabled = !running || !live.paused;
  $("stop").disabled = !running;
  for (const id of ["apply-setpoints", "apply-inputs", "release-inputs", "inject", "end-fault"]) $(id).disabled = !running;
  $("run-tsv").disabled = $("run-png").disabled = live.id === null;
}

function runHeading() {
  // A rejoined run's seed is not known to the page.
  const seed = live.seed === undefined ? "" : live.seed === null ? ", console generator" : `, seed ${live.seed}`;
  return `Run ${live.id}${seed}` + (live.faults.length ? ` | faults: ${faultsText()}` : " | no fault");
}

function faultsText() {
  return live.faults.map((f) => faultText(f, live.intervals * live.dt - live.dt / 2, !live.ended)).join("; ");
}

function unitOfHeld(name) {
  const held = HELD_INPUTS.find(([input]) => input === name);
  return held ? held[1].split(",")[0] : "";
}

function heldText() {
  const entries = Object.entries(live.held);
  if (!entries.length) return "";
  return "held by hand: " + entries.map(([name, x]) => `${name} ${reading(x)} ${unitOfHeld(name)}`).join(", ");
}

function showRunStatus() {
  const status = $("run-status");
  const rows = runCharts.table ? runCharts.table.data[TIME].length : 0;
  status.dataset.rows = String(rows);
  const state = live.ended ? live.endText : live.paused ? "paused" : "running";
  const stateText = `Run ${live.id}: ${state}`;
  if ($("run-state").textContent !== stateText) $("run-state").textContent = stateText;
  $("run-progress").textContent = `${hours(runCharts.lastTime())} h of ${hours(live.intervals * live.dt)} h, ` +
    `${rows} of ${live.intervals} intervals`;
  $("run-faults").textContent = live.faults.length ? `faults: ${faultsText()}` : "";
  $("run-held").textContent = heldText();
}

// The run's state after an action, as the server answered it.
function takeState(state) {
  live.paused = state.paused;
  if (state.inputs) noteHeld(state.inputs, state.completed);
  setRunButtons();
  showRunStatus();
}

// Opens and closes the held windows on the charts as the server's held inputs change; a
// held value acts from the interval after those completed.
function noteHeld(inputs, completed) {
  const from = completed * live.dt;
  for (const hold of runCharts.held) {
    if (hold.to === null && inputs[hold.input] !== hold.value) hold.to = from;
  }
  for (const [name, value] of Object.entries(inputs)) {
    if (live.held[name] !== value) runCharts.held.push({ input: name, column: heldColumn(name, value), value, from, to: null });
  }
  live.held = { ...inputs };
  runCharts.refresh();
}

async function act(action) {
  const state = await api(`/api/runs/${live.id}/actions`, action);
  actions += 1;
  takeState(state);
  return state;
}

// What Start sends, each value checked at its field first.
function startRequest() {
  const speed = numberIn($("speed"), "Speed");
  if (!(speed >= 1 && speed <= 5000)) throw new FieldError($("speed"), "Speed is 1 to 5000 intervals a second");
  const body = { configuration: formConfiguration(), speed, paused: $("start-paused").checked };
  const seedText = $("seed").value.trim();
  if (seedText !== "") {
    const seed = Number(seedText);
    if (!Number.isSafeInteger(seed) || seed < 0) throw new FieldError($("seed"), `Seed must be a whole number of at least 0, not "${seedText}"`);
    body.seed = seed;
  }
  return body;
}

async function startRun() {
  const body = startRequest();
  let created;
  try {
    created = await api("/api/runs", body);
  } catch (error) {
    // Refused: the run shown goes on as it was.
    if (error instanceof Refusal && !error.field) error.field = fieldNamed(error.message);
    throw error;
  }
  follow(created.id, created.run, { seed: body.seed ?? null, plant: body.configuration.plant });
  // The set points as the form gave them, not as the excitation moves them.
  $("sp-ph").value = String(body.configuration.inputs.ph_setpoint);
  $("sp-temperature").value = String(body.configuration.inputs.temperature_setpoint);
  say(`Run ${live.id} started.`);
  listLiveRuns();
}

// Shows run `id` (its description as the server gave it) and follows its events from the
// first: a new run and a rejoined one alike.
function follow(id, run, context) {
  if (live.source) live.source.close();
  Object.assign(live, {
    id, source: null, paused: run.state ? run.state.paused : false, ended: false, endText: "",
    intervals: run.intervals, dt: run.sampling_time, faults: run.faults || [], held: {},
    seed: context.seed, plant: context.plant,
  });
  const status = $("run-status");
  status.classList.remove("shutdown", "failed");
  delete status.dataset.end;
  runCharts.show({
    columns: run.columns, units: run.units,
    data: run.columns.map(() => []),
    twin: run.twin ? run.columns.map((name, c) => (c <= run.columns.indexOf(FAULT) ? [] : null)) : null,
    setpoints: { ph: [], temperature: [] },
    span: [0, run.intervals * run.sampling_time],
  });
  $("run-charts").dataset.run = String(id);
  $("run-twin-toggle").hidden = !run.twin;
  if (run.state) takeState(run.state);
  setRunButtons();
  showRunStatus();
  const source = new EventSource(`/api/runs/${id}/events`);
  live.source = source;
  source.addEventListener("sample", (event) => takeSample(JSON.parse(event.data)));
  source.addEventListener("faults", (event) => {
    live.faults = JSON.parse(event.data).faults;
    showRunStatus();
  });
  source.addEventListener("end", (event) => {
    source.close();
    takeEnd(JSON.parse(event.data));
  });
  source.addEventListener("open", () => {
    if ($("message").dataset.lost === String(id)) {
      delete $("message").dataset.lost;
      say(`Following run ${id} again.`);
    }
  });
  source.addEventListener("error", () => {
    if (live.source !== source || source.readyState === EventSource.CLOSED) return;
    $("message").dataset.lost = String(id);
    say(`Lost the server while following run ${id}; trying again… (is kelvora serve still running?)`, true);
  });
}

function takeSample(sample) {
  const t = runCharts.table;
  sample.row.forEach((x, c) => t.data[c].push(x));
  if (t.twin) t.twin.forEach((column, c) => column && column.push(sample.twin ? sample.twin[c] : null));
  t.setpoints.ph.push(sample.setpoints[0]);
  t.setpoints.temperature.push(sample.setpoints[1]);
  runCharts.refresh();
  showRunStatus();
}

// How a run's end reads: in the message line, and in the run's status with the reason.
const END_WORDS = {
  ok: ["finished", () => "finished"],
  stopped: ["stopped", () => "stopped"],
  shutdown: ["shut down by an interlock", (reason) => `interlock shutdown: ${reason}`],
  failed: ["failed", (reason) => `the batch failed: ${reason}`],
  abandoned: ["ended, left alone", (reason) => `abandoned: ${reason}`],
};

function takeEnd(end) {
  live.ended = true;
  const reason = tidyNumbers(end.reason || "");
  const words = END_WORDS[end.status] || [`ended (${end.status})`, () => `ended (${end.status})` + (reason ? `: ${reason}` : "")];
  live.endText = words[1](reason);
  // Whatever was held is held no more.
  for (const hold of runCharts.held) if (hold.to === null) hold.to = runCharts.lastTime();
  const status = $("run-status");
  status.classList.toggle("shutdown", end.status === "shutdown");
  status.classList.toggle("failed", end.status === "failed");
  setRunButtons();
  showRunStatus();
  status.dataset.end = end.status;
  say(`Run ${live.id} ${words[0]}.`);
  runCharts.refresh();
  listLiveRuns();
}

// The set points, each checked at its field; the server checks them against the plant.
function setpointRequest() {
  return { ph: numberIn($("sp-ph"), "pH set point"), temperature: numberIn($("sp-temperature"), "Temperature set point") };
}

// The held inputs filled in, each checked at its field against the plant's capacity.
function heldRequest() {
  const held = {};
  for (const input of $("inputs").querySelectorAll("[data-input]")) {
    if (input.value.trim() === "") continue;
    const name = input.dataset.input;
    const x = numberIn(input, name);
    if (name !== "water_flow" && x < 0) throw new FieldError(input, `${name} must be at least 0, not ${reading(x)}`);
    const capacityKey = heldColumn(name, x);
    const capacity = live.plant && live.plant.capacities ? live.plant[capacityKey] : undefined;
    if (capacity !== undefined && Math.abs(x) > capacity) {
      throw new FieldError(input, `${name} ${reading(x)} is beyond the plant's capacity of ${reading(capacity)} ` +
        `${unitOfHeld(name)} (plant.${capacityKey})`);
    }
    held[name] = x;
  }
  return held;
}

// A refusal of the server that names a field is shown at that field too.
function atField(fields) {
  return (error) => {
    if (error instanceof Refusal) {
      const named = fields.find(([word]) => error.message.includes(word));
      if (named) error.field = named[1];
    }
    throw error;
  };
}

function buildSteering(catalogue) {
  const inputs = $("inputs");
  for (const [name, unit] of HELD_INPUTS) {
    const label = document.createElement("label");
    label.textContent = `${name} (${unit}) `;
    const input = document.createElement("input");
    input.type = "number"; input.step = "any"; input.dataset.input = name; input.id = `held-${name}`;
    if (name !== "water_flow") input.min = "0";
    input.placeholder = "the batch's own";
    label.appendChild(input);
    inputs.appendChild(label);
  }
  const kinds = catalogue.filter((k) => k.start_while_running);
  const kind = $("fault-kind");
  for (const k of kinds) kind.add(new Option(`${k.id} ${k.kind}`, k.kind));
  const chooseKind = () => {
    const info = kinds.find((k) => k.kind === kind.value);
    $("fault-target").replaceChildren(...info.targets.map((t) => new Option(t, t)));
    $("fault-magnitude").disabled = !info.takes_magnitude;
    $("fault-unit").textContent = info.takes_magnitude ? `(${info.magnitude_unit})` : "(none)";
  };
  kind.addEventListener("change", chooseKind);
  kind.value = "cooling-valve-stuck";
  chooseKind();
  $("inject").addEventListener("click", () => attempt((async () => {
    const info = kinds.find((k) => k.kind === kind.value);
    const fault = { kind: kind.value, target: $("fault-target").value };
    if (info.takes_magnitude) fault.magnitude = numberIn($("fault-magnitude"), "Magnitude");
    await act({ fault }).catch(atField([["magnitude", $("fault-magnitude")]]));
    say(`${fault.kind} injected at ${hours(runCharts.lastTime())} h.`);
  })()));
  $("end-fault").addEventListener("click", () => attempt(act({ end_fault: true }).then(() => say("The fault ended."))));
  $("apply-setpoints").addEventListener("click", () => attempt((async () => {
    const setpoints = setpointRequest();
    await act({ setpoints }).catch(atField([["ph set point", $("sp-ph")], ["temperature set point", $("sp-temperature")]]));
    say(`Set points now pH ${reading(setpoints.ph)}, ${reading(setpoints.temperature)} K.`);
  })()));
  $("apply-inputs").addEventListener("click", () => attempt((async () => {
    const held = heldRequest();
    const fields = HELD_INPUTS.map(([name]) => [name, $(`held-${name}`)]);
    await act({ inputs: held }).catch(atField(fields));
    say(Object.keys(held).length ? `Inputs held: ${Object.keys(held).join(", ")}.` : "No input filled in: nothing held.");
  })()));
  $("release-inputs").addEventListener("click", () => {
    const released = Object.fromEntries(HELD_INPUTS.map(([name]) => [name, null]));
    for (const input of inputs.querySelectorAll("[data-input]")) input.value = "";
    attempt(act({ inputs: released }).then(() => say("Inputs released to the batch.")));
  });
}

// ---- runs live on the server ------------------------------------------------------------

// The server's live runs, each offered to rejoin with its history; looked at again every few
// seconds, which also keeps the shown run's state the server's when another page steers it.
// A server without the list (404) has none to offer.
const LOOK_AGAIN_MS = 5000;
let actions = 0;  // answers to this page's actions; a list asked for before one is older

async function listLiveRuns() {
  const asked = actions;
  let runs = [];
  try {
    runs = (await api("/api/runs")).runs || [];
  } catch (error) {
    if (!(error instanceof Refusal && error.status === 404)) return;
  }
  const shown = runs.find((run) => String(run.id) === String(live.id));
  if (shown && shown.run && runningNow() && asked === actions && shown.paused !== live.paused) takeState(shown.run.state);
  offerRuns(runs.filter((run) => run !== shown || live.ended));
}

// One button a run, kept while the run is listed, so that the keyboard's focus stays on it.
function offerRuns(runs) {
  const list = $("live-runs");
  const buttons = new Map([...list.querySelectorAll("button[data-run]")].map((b) => [b.dataset.run, b]));
  for (const [id, button] of buttons) {
    if (!runs.some((run) => String(run.id) === id)) button.parentElement.remove();
  }
  for (const run of runs) {
    let button = buttons.get(String(run.id));
    if (!button) {
      const item = document.createElement("li");
      button = document.createElement("button");
      button.type = "button";
      button.dataset.run = String(run.id);
      item.appendChild(button);
      list.appendChild(item);
    }
    const where = run.time !== undefined ? `, ${hours(run.time)} h` : "";
    button.textContent = `Rejoin run ${run.id} (${run.state}${where})`;
  }
  $("live-runs-box").hidden = runs.length === 0;
}

async function rejoin(id) {
  const runs = (await api("/api/runs")).runs || [];
  const entry = runs.find((r) => String(r.id) === String(id));
  if (!entry) throw new Error(`Run ${id} is no longer live on the server.`);
  const run = entry.run || entry;
  follow(String(entry.id), run, { seed: entry.seed, plant: null });
  say(`Rejoined run ${entry.id}: its history is drawn again from the start.`);
  listLiveRuns();
}

$("live-runs").addEventListener("click", (event) => {
  const button = event.target.closest("button[data-run]");
  if (button) attempt(rejoin(button.dataset.run));
});
$("refresh-runs").addEventListener("click", () => listLiveRuns());

$("start").addEventListener("click", () => attempt(startRun()));
$("pause").addEventListener("click", () => attempt(act({ pause: !live.paused }).then((s) => say(s.paused ? "Paused." : "Resumed."))));
$("step").addEventListener("click", () => attempt(act({ step: 1 })));
$("stop").addEventListener("click", () => attempt(act({ stop: true }).then(() => say(`Run ${live.id} stopped.`))));
$("speed").addEventListener("change", () => attempt((async () => {
  const speed = numberIn($("speed"), "Speed");
  if (!(speed >= 1 && speed <= 5000)) throw new FieldError($("speed"), "Speed is 1 to 5000 intervals a second");
  if (runningNow()) {
    await act({ speed });
    say(`Speed ${reading(speed)} intervals a second.`);
  }
})()));
$("run-tsv").addEventListener("click", () => downloadText(`run-${live.id}.tsv`, runCharts.tsv()));
$("run-png").addEventListener("click", () => download(`run-${live.id}.png`, runCharts.png(runHeading())));

// ---- a campaign folder ----------------------------------------------------------------

const batchCharts = new ChartSet($("batch-charts"), "batch");
let folder = { batches: [] };
let shownBatch = null;
let opening = 0;  // the latest open asked for; an older answer is dropped

function kindsOf(batch) {
  return batch.fault_kinds && batch.fault_kinds.length ? batch.fault_kinds : ["none"];
}

function listBatches() {
  const status = $("filter-status").value;
  const kind = $("filter-kind").value;
  const body = document.querySelector("#batch-list tbody");
  body.replaceChildren();
  for (const batch of folder.batches) {
    if (status && batch.status !== status) continue;
    if (kind && !kindsOf(batch).includes(kind)) continue;
    const row = body.insertRow();
    row.dataset.name = batch.name;
    row.classList.toggle("chosen", shownBatch !== null && shownBatch.name === batch.name);
    const open = document.createElement("button");
    open.type = "button";
    open.className = "batch-open";
    open.textContent = batch.name;
    open.setAttribute("aria-label", `Open ${batch.name}, ${batch.status}, faults: ${kindsOf(batch).join(", ")}`);
    row.insertCell().appendChild(open);
    row.insertCell().textContent = batch.status;
    row.insertCell().textContent = kindsOf(batch).join(", ");
  }
}

// One listener for every row: a click anywhere on a row, or Enter on its button, opens it.
document.querySelector("#batch-list tbody").addEventListener("click", (event) => {
  const row = event.target.closest("tr[data-name]");
  if (row) attempt(openBatch(row.dataset.name));
});

async function loadFolder() {
  folder = await api("/api/batches");
  if (folder.folder === null) {
    $("folder-name").textContent = "No campaign: start kelvora serve with --folder DIR or --pack FILE.";
    return;
  }
  $("folder-name").textContent = `${folder.source === "pack" ? "Pack" : "Folder"} ${folder.folder}: ${folder.batches.length} batches` +
    (folder.campaign.seed !== undefined ? `, seed ${folder.campaign.seed}` : "");
  const statuses = new Set(folder.batches.map((b) => b.status));
  const kinds = new Set(folder.batches.flatMap(kindsOf));
  for (const s of statuses) $("filter-status").add(new Option(s, s));
  for (const k of kinds) $("filter-kind").add(new Option(k, k));
  listBatches();
}

async function openBatch(name) {
  const ticket = ++opening;
  const status = $("batch-status");
  status.textContent = `Opening ${name}…`;
  let batch;
  try {
    batch = await api(`/api/batches/${encodeURIComponent(name)}`);
  } catch (error) {
    if (ticket === opening) status.textContent = shownBatch ? batchSummary(shownBatch) : `Could not open ${name}.`;
    throw new Error(`Could not open ${name}: ${error.message}`);
  }
  if (ticket !== opening) return;
  shownBatch = batch;
  for (const row of document.querySelectorAll("#batch-list tbody tr")) row.classList.toggle("chosen", row.dataset.name === name);
  const sidecar = batch.sidecar;
  status.classList.toggle("failed", sidecar.status === "failed");
  status.classList.toggle("shutdown", sidecar.status === "shutdown");
  status.dataset.twin = batch.twin ? "yes" : "no";
  status.dataset.batch = name;
  status.textContent = batchSummary(batch);
  $("batch-twin-toggle").hidden = !batch.twin;
  if (!batch.data) {
    batchCharts.clear();
    $("batch-tsv").disabled = $("batch-png").disabled = true;
  } else {
    batchCharts.overlay = overlayOn();
    batchCharts.show({ columns: batch.columns, units: batch.units, data: batch.data, twin: batch.twin || null, setpoints: null, span: null });
    $("batch-tsv").disabled = $("batch-png").disabled = false;
  }
  say(`${name} opened.`);
}

function batchFaultsText(batch) {
  const time = batch.data ? batch.data[TIME] : [];
  const last = time.length ? time[time.length - 1] : Infinity;
  // A pack keeps no fault list: its faults are told from the labels, without their target.
  return (batch.sidecar.faults || []).map((f) => faultText(f, last, false)).join("; ");
}

function batchSummary(batch) {
  const sidecar = batch.sidecar;
  const reason = sidecar.reason ? `: ${tidyNumbers(sidecar.reason)}` : "";
  if (!batch.data) return `${batch.name}: ${sidecar.status}${reason}`;
  const faults = batchFaultsText(batch);
  return `${batch.name}: ${sidecar.status}${reason}, ${sidecar.rows} samples` + (faults ? ` | faults: ${faults}` : " | no fault") +
    (batch.twin ? " | against its normal twin" : "") + (batch.twin_error ? ` | no twin: ${tidyNumbers(batch.twin_error)}` : "");
}

$("filter-status").addEventListener("change", listBatches);
$("filter-kind").addEventListener("change", listBatches);
$("batch-tsv").addEventListener("click", () => downloadText(`${shownBatch.name}.tsv`, batchCharts.tsv()));
$("batch-png").addEventListener("click", () => download(`${shownBatch.name}.png`, batchCharts.png(`${shownBatch.name}: ${batchFaultsText(shownBatch) || "no fault"}`)));

// ---- the twin, on either view ---------------------------------------------------------

function overlayOn() {
  return $("run-overlay").checked;
}

for (const id of ["run-overlay", "batch-overlay"]) {
  $(id).addEventListener("change", () => {
    const on = $(id).checked;
    $("run-overlay").checked = $("batch-overlay").checked = on;
    runCharts.setOverlay(on);
    batchCharts.setOverlay(on);
  });
}

// ---- start-up -------------------------------------------------------------------------

function chooseTab(tab) {
  for (const t of document.querySelectorAll("[role=tab]")) {
    const chosen = t === tab;
    t.classList.toggle("active", chosen);
    t.setAttribute("aria-selected", String(chosen));
    t.tabIndex = chosen ? 0 : -1;
  }
  for (const view of document.querySelectorAll(".view")) view.hidden = view.id !== tab.getAttribute("aria-controls");
}

// What sticks below the header follows its height (a long message wraps it).
new ResizeObserver(([entry]) => {
  document.documentElement.style.setProperty("--header", `${entry.target.offsetHeight}px`);
}).observe(document.querySelector("header"));

const tabs = [...document.querySelectorAll("[role=tab]")];
for (const tab of tabs) {
  tab.addEventListener("click", () => chooseTab(tab));
  // Arrow keys move between the tabs, as in every tab list.
  tab.addEventListener("keydown", (event) => {
    const step = event.key === "ArrowRight" ? 1 : event.key === "ArrowLeft" ? -1 : 0;
    if (!step) return;
    const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
    chooseTab(next);
    next.focus();
  });
}

async function start() {
  const [schema, defaults, catalogue] = await Promise.all([api("/api/schema"), api("/api/defaults"), api("/api/catalogue")]);
  faultKinds = new Map(catalogue.map((k) => [k.id, k.kind]));
  buildForm(schema, defaults);
  buildSteering(catalogue);
  $("sp-ph").value = String(defaults.inputs.ph_setpoint);
  $("sp-temperature").value = String(defaults.inputs.temperature_setpoint);
  setRunButtons();
  await loadFolder();
  await listLiveRuns();
  setInterval(listLiveRuns, LOOK_AGAIN_MS);
  document.body.dataset.ready = "yes";
}

attempt(start());
