// zimbplot's page: the session's sound played over its picture. A playhead
// crosses every panel as the sound plays, the readout names the time and
// the segment under the playhead, a click or a drag on the picture seeks
// there, and the keyboard works as in a player (space plays and pauses,
// the arrow keys go a few seconds back or on, Home and End to either end).
//
// The picture tells where its time axis lies: data-time-left and
// data-time-width on the <svg> (user units) and data-seconds, the length of
// the session; every panel's frame is a <rect class="panel">. The segments
// come as JSON: each one's script line, start and end in seconds, and its
// settings as [label, value] pairs.

"use strict";

(function () {
    const SVG = "http://www.w3.org/2000/svg";
    const STEP_SECONDS = 5;

    const picture = document.querySelector("#picture svg");
    const sound = document.getElementById("sound");
    const timeText = document.getElementById("time");
    const lineText = document.getElementById("line");
    const scriptText = document.getElementById("text");
    const settingsList = document.getElementById("settings");
    const segments = JSON.parse(document.getElementById("segments").textContent);

    const axisLeft = Number(picture.dataset.timeLeft);
    const axisWidth = Number(picture.dataset.timeWidth);
    const sessionSeconds = Number(picture.dataset.seconds);

    // One playhead line over each panel, whatever panels the picture has.
    const playheads = Array.from(picture.querySelectorAll("rect.panel"), function (panel) {
        const line = document.createElementNS(SVG, "line");
        const top = panel.y.baseVal.value;
        line.setAttribute("class", "playhead");
        line.setAttribute("y1", String(top));
        line.setAttribute("y2", String(top + panel.height.baseVal.value));
        picture.appendChild(line);
        return line;
    });

    // h:mm:ss.t
    function clock(seconds) {
        const tenths = Math.floor(Math.max(seconds, 0) * 10 + 1e-6);
        const pad = function (n) {
            return String(n).padStart(2, "0");
        };
        return Math.floor(tenths / 36000) + ":" + pad(Math.floor(tenths / 600) % 60) + ":" +
            pad(Math.floor(tenths / 10) % 60) + "." + (tenths % 10);
    }

    // The segment that sounds at `seconds`: the last one with frames that
    // has begun (the last of all at the very end).
    function segmentAt(seconds) {
        let found = null;
        for (const segment of segments) {
            if (segment.end > segment.start && segment.start <= seconds) found = segment;
        }
        return found;
    }

    let shownSegment;
    function showSegment(segment) {
        if (segment === shownSegment) return;
        shownSegment = segment;
        lineText.textContent = segment ? "line " + segment.line : "";
        scriptText.textContent = segment ? segment.text : "";
        settingsList.replaceChildren();
        for (const [label, value] of segment ? segment.settings : []) {
            const pair = document.createElement("div");
            const term = document.createElement("dt");
            const detail = document.createElement("dd");
            term.textContent = label;
            detail.textContent = value;
            pair.append(term, detail);
            settingsList.append(pair);
        }
    }

    function show(seconds) {
        const share = sessionSeconds > 0 ? Math.min(Math.max(seconds / sessionSeconds, 0), 1) : 0;
        const x = String(axisLeft + share * axisWidth);
        for (const line of playheads) {
            line.setAttribute("x1", x);
            line.setAttribute("x2", x);
        }
        timeText.textContent = clock(seconds) + " of " + clock(sessionSeconds);
        showSegment(segmentAt(seconds));
    }

    // While the sound plays the playhead follows it frame by frame.
    let following = 0;
    function follow() {
        show(sound.currentTime);
        following = sound.paused ? 0 : window.requestAnimationFrame(follow);
    }
    sound.addEventListener("play", function () {
        if (following === 0) following = window.requestAnimationFrame(follow);
    });
    for (const name of ["timeupdate", "seeking", "seeked", "pause", "loadedmetadata"]) {
        sound.addEventListener(name, function () {
            show(sound.currentTime);
        });
    }

    function seek(seconds) {
        const end = Number.isFinite(sound.duration) ? sound.duration : sessionSeconds;
        sound.currentTime = Math.min(Math.max(seconds, 0), end);
        show(sound.currentTime);
    }

    // The session's time under a pointer on the picture.
    function secondsUnder(event) {
        const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(picture.getScreenCTM().inverse());
        return (point.x - axisLeft) / axisWidth * sessionSeconds;
    }
    picture.addEventListener("pointerdown", function (event) {
        if (event.button !== 0) return;
        picture.setPointerCapture(event.pointerId);
        seek(secondsUnder(event));
        event.preventDefault();
    });
    picture.addEventListener("pointermove", function (event) {
        if (picture.hasPointerCapture(event.pointerId)) seek(secondsUnder(event));
    });

    document.addEventListener("keydown", function (event) {
        // The player's own controls take their keys themselves.
        if (event.altKey || event.ctrlKey || event.metaKey || event.target === sound) return;
        if (event.key === " ") {
            if (sound.paused) {
                sound.play().catch(function () {});
            } else {
                sound.pause();
            }
        } else if (event.key === "ArrowLeft") {
            seek(sound.currentTime - STEP_SECONDS);
        } else if (event.key === "ArrowRight") {
            seek(sound.currentTime + STEP_SECONDS);
        } else if (event.key === "Home") {
            seek(0);
        } else if (event.key === "End") {
            seek(Infinity);
        } else {
            return;
        }
        event.preventDefault();
    });

    show(0);
}());
