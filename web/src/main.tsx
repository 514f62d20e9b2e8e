import "./scheduler_timing";
import { createRoot } from "react-dom/client";
import { AppShell } from "./components/AppShell";
import "./styles.css";

const root = document.getElementById("root");
if (root) createRoot(root).render(<AppShell />);
